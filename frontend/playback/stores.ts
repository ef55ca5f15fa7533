// The two stores of playback: "playerStore" mirrors the engine for the bar and the lyric
// overlay; "playlistStore" holds the queue, its current entry, the playing song and the mode.
import { defineStore } from 'pinia'
import type { PlayStatus } from '../host/player'
import { notPlayingAudio, type AudioRecord } from '../library-db/records'

export type PlayMode = 'SINGLE_LOOP' | 'LIST_LOOP' | 'SHUFFLE' | 'RADIO'

// The mode button's cycle.
export const PLAY_MODES: readonly PlayMode[] = ['SINGLE_LOOP', 'LIST_LOOP', 'SHUFFLE', 'RADIO']

export const usePlayerStore = defineStore('playerStore', {
  state: () => ({
    // Milliseconds; null when the engine does not know the length.
    duration: 0 as number | null,
    currentTime: 0,
    // Fraction 0..1 of the song the engine holds.
    buffer: 0,
    status: 'STOP' as PlayStatus,
    // 0..100 as the slider shows it.
    volume: 100,
    isMute: false,
  }),
  actions: {
    ontimeupdate(currentTime: number, duration: number | null) {
      this.currentTime = currentTime
      this.duration = duration
    },
    onmetadata(duration: number | null) {
      this.duration = duration
    },
    onbuffer(buffer: number) {
      this.buffer = buffer
    },
    reset() {
      this.currentTime = 0
      this.duration = 0
      this.buffer = 0
      this.status = 'STOP'
    },
    seek(currentTime: number) {
      this.currentTime = currentTime
    },
    changePlayStatus(status: PlayStatus) {
      this.status = status
    },
    changeVolume(isMute: boolean, volume: number) {
      this.isMute = isMute
      this.volume = volume
    },
  },
})

export const usePlaylistStore = defineStore('playlistStore', {
  state: () => ({
    sequence: [] as AudioRecord[],
    sequenceIndex: -1,
    playing: structuredClone(notPlayingAudio) as AudioRecord,
    playMode: 'LIST_LOOP' as PlayMode,
  }),
  actions: {
    insertAudio(index: number, audio: AudioRecord) {
      this.sequence.splice(index, 0, audio)
    },
  },
})

export type PlayerStore = ReturnType<typeof usePlayerStore>
export type PlaylistStore = ReturnType<typeof usePlaylistStore>
