// Puts an edited song into the play queue: the entry of the store "playlistStore" with the
// same id is replaced, and so is `playing` when it is that song, so the player bar shows the
// new title and artists at once. The queue store belongs to playback; it is reached through
// the store library's state by its id, and nothing happens while it does not exist.
import { getActivePinia, type Pinia } from 'pinia'
import type { AudioRecord } from '../../library-db/records'

interface QueueState {
  sequence?: AudioRecord[]
  playing?: AudioRecord
}

export function replace_in_queue(song: AudioRecord, pinia: Pinia | undefined = getActivePinia()): void {
  const state = pinia?.state.value.playlistStore as QueueState | undefined
  if (!state) return
  const sequence = state.sequence ?? []
  const at = sequence.findIndex((entry) => entry.id === song.id)
  if (at >= 0) sequence.splice(at, 1, song)
  if (state.playing?.id === song.id) state.playing = song
}
