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
