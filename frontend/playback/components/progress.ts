// The progress bar's arithmetic, apart from the component so it can be checked on its own.

// "m:ss": minutes unpadded, seconds two digits (65000 ms is "1:05", 600000 ms "10:00").
export function format_time(ms: number | null | undefined): string {
  const seconds = Math.max(0, Number(ms) || 0) / 1000
  return `${Math.floor(seconds / 60)}:${String(Math.floor(seconds % 60)).padStart(2, '0')}`
}

export function played_percent(currentTime: number, duration: number | null | undefined): number {
  return duration && duration > 0 ? (currentTime / duration) * 100 : 0
}

export function buffered_percent(buffered: number): number {
  return Math.min(100, Math.max(0, buffered) * 100)
}

// The pointer's place on the track in percent, clamped to the track.
export function drag_percent(pointerX: number, trackLeft: number, trackWidth: number): number {
  if (trackWidth <= 0) return 0
  return (Math.min(Math.max(pointerX - trackLeft, 0), trackWidth) / trackWidth) * 100
}
