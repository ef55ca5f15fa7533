// LRC text to timed lines, and which line is active at a position. Times are milliseconds.
import type { Logger } from '../../host/log'

export interface LyricLine {
  start: number
  // Start of the next line; start + 60000 for the last one.
  end: number
  text: string
  duration: number
}

export const LAST_LINE_MS = 60000

// Caps that keep a broken or hostile file (a line of 200,000 tags, a million lines) from
// holding up the page: a real lyric has a few hundred lines with a handful of tags each. What
// lies beyond a cap is dropped and the cut is logged once per text.
export const MAX_TAGS_PER_LINE = 100
export const MAX_LYRIC_LINES = 5000

export const LrcText = {
  tagsCut: '歌词一行的时间标签过多，只取前 ',
  linesCut: '歌词行数过多，只取前 ',
} as const

// "[mm:ss.xx]" or "[mm:ss.xxx]": exactly two digits of minutes and seconds, two or three of the
// fraction. Anything else ([0:12.34], [00:12], [ar:...], [offset:...]) is not a time tag.
const TIME_TAG = /\[(\d{2}):(\d{2})\.(\d{2,3})\]/g

// One pass over the text: every tag is found once and cut where it was found, so the work
// grows with the length of the text, whatever a line holds.
export function lrcFormat(text: string, log?: Logger): LyricLine[] {
  const entries: Array<{ time: number; text: string }> = []
  let tagsCut = false
  let linesCut = false
  for (const raw of text.trim().split('\n')) {
    if (raw.trim() === '') continue
    const times: number[] = []
    const kept: string[] = []
    let from = 0
    for (const match of raw.matchAll(TIME_TAG)) {
      const [tag, minutes, seconds, fraction] = match
      if (times.length < MAX_TAGS_PER_LINE) {
        times.push(Number(minutes) * 60000 + Number(seconds) * 1000 + Number(fraction.padEnd(3, '0')))
      } else {
        tagsCut = true
      }
      kept.push(raw.slice(from, match.index))
      from = match.index + tag.length
    }
    kept.push(raw.slice(from))
    const lineText = kept.join('').trim()
    if (times.length === 0 || lineText === '') continue
    if (entries.length + times.length > MAX_LYRIC_LINES) {
      times.length = MAX_LYRIC_LINES - entries.length
      linesCut = true
    }
    for (const time of times) entries.push({ time, text: lineText })
    if (linesCut) break
  }
  if (tagsCut) log?.warn(LrcText.tagsCut + MAX_TAGS_PER_LINE)
  if (linesCut) log?.warn(LrcText.linesCut + MAX_LYRIC_LINES)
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
