import type { AudioRecord } from '../library-db/records'

// Events between the layout and the parts drawn inside it: "showLyric" (the player bar's and
// the lyric overlay's) toggles the overlay.
type Handler = () => void

const handlers = new Map<string, Set<Handler>>()

export interface LayoutBus {
  on(name: 'showLyric', handler: Handler): void
  off(name: 'showLyric', handler: Handler): void
  emit(name: 'showLyric'): void
}

export const layoutBus: LayoutBus = {
  on(name: 'showLyric', handler: Handler): void {
    if (!handlers.has(name)) handlers.set(name, new Set())
    handlers.get(name)!.add(handler)
  },
  off(name: 'showLyric', handler: Handler): void {
    handlers.get(name)?.delete(handler)
  },
  emit(name: 'showLyric'): void {
    for (const handler of [...(handlers.get(name) ?? [])]) handler()
  },
}

// What the screens ask of playback (the audio manager and the play-order controller). Playback's
// plugin provides them once, over the two it created (use_player_hooks()).
export interface PlayerHooks {
  // The queue becomes these songs (list loop) and the first one plays.
  playAudios: (audios: AudioRecord[]) => void
  // Plays one song, finding or inserting it in the queue.
  playWithAudio: (audio: AudioRecord) => void
  // Queues a song at the end, or right after the current song when `next` is true.
  add2Playlist: (audio: AudioRecord, next?: boolean) => void
  // Takes a song out of the queue by id (nothing when it is not queued).
  remove: (id: string) => void | Promise<void>
  // The id of the song now playing, or null.
  playingId: () => string | null
  // Drops the cached lyric of a song's file, so the next play fetches it afresh (the editor
  // calls it when a song's match changes).
  forgetLyric: (fileId: AudioRecord['fileId']) => Promise<void>
}
