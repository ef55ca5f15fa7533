// What the lyric overlay shows for a song: the background address and the lines. A song that
// no longer plays when its answers arrive gets nothing: the overlay keeps the current song's.
import type { AudioRecord } from '../../library-db/records'
import type { LyricLine } from './lrc'

export interface OverlayDeps {
  // The cover's address by its storage key, or null when it cannot be had.
  cover(key: string): Promise<string | null>
  lyric(song: AudioRecord): Promise<LyricLine[]>
  defaultCover: string
  playingId(): string
}

export interface OverlayStep {
  background?: string
  lines?: LyricLine[]
}

// Calls `show` with the background first and the lines after, each only while the song still
// plays. Without a cover the default one is shown and the lyric is loaded all the same.
export async function load_overlay(song: AudioRecord, deps: OverlayDeps, show: (step: OverlayStep) => void): Promise<void> {
  const still_playing = () => deps.playingId() === song.id
  const cover = await deps.cover(song.albumImg).catch(() => null)
  if (!still_playing()) return
  show({ background: cover ?? deps.defaultCover })
  const lines = await deps.lyric(song).catch(() => [] as LyricLine[])
  if (still_playing()) show({ lines })
}

// Rows drawn on each side of the active line: however long a lyric is, the overlay draws at
// most 2 × ROWS_AROUND + 1 of them. The rows left out stand as empty space of ROW_PITCH_PX
// each (a 16 px line and the 8 px between lines), so the list keeps about its length and a
// move of the window does not shift the rows drawn.
export const ROWS_AROUND = 50
export const ROW_PITCH_PX = 27

// The rows to draw, from `first` up to but not including `end`.
export interface RowWindow {
  first: number
  end: number
}

export function visible_rows(count: number, active: number, around = ROWS_AROUND): RowWindow {
  if (count === 0) return { first: 0, end: 0 }
  // The active index is kept when the lines change: it may lie past a shorter lyric's end.
  const at = Math.min(Math.max(active, 0), count - 1)
  return { first: Math.max(0, at - around), end: Math.min(count, at + around + 1) }
}
