// LRC text to timed lines, and which line is active at a position. Times are milliseconds.

export interface LyricLine {
  start: number
  // Start of the next line; start + 60000 for the last one.
  end: number
  text: string
  duration: number
}

export const LAST_LINE_MS = 60000

// "[mm:ss.xx]" or "[mm:ss.xxx]": exactly two digits of minutes and seconds, two or three of the
// fraction. Anything else ([0:12.34], [00:12], [ar:...], [offset:...]) is not a time tag.
const TIME_TAG = /\[(\d{2}):(\d{2})\.(\d{2,3})\]/g

export function lrcFormat(text: string): LyricLine[] {
  const entries: Array<{ time: number; text: string }> = []
  for (const raw of text.trim().split('\n')) {
    if (raw.trim() === '') continue
    const times: number[] = []
    let rest = raw
    for (const match of raw.matchAll(TIME_TAG)) {
      const [tag, minutes, seconds, fraction] = match
      times.push(Number(minutes) * 60000 + Number(seconds) * 1000 + Number(fraction.padEnd(3, '0')))
      rest = rest.replace(tag, '')
    }
    const lineText = rest.trim()
    if (times.length === 0 || lineText === '') continue
    for (const time of times) entries.push({ time, text: lineText })
  }
  // Array.prototype.sort is stable: equal times keep the order they were made in.
  entries.sort((a, b) => a.time - b.time)
  return entries.map((entry, i) => {
    const end = i + 1 < entries.length ? entries[i + 1].time : entry.time + LAST_LINE_MS
    return { start: entry.time, end, text: entry.text, duration: end - entry.time }
  })
}

// The first line holding the position, both ends included (at a boundary the earlier line
// wins); -1 when no line does.
export function active_line(lines: LyricLine[], position: number): number {
  return lines.findIndex((line) => line.start <= position && position <= line.end)
}
