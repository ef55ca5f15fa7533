// The play-order controller: the queue, its current entry, the playing song and the play mode;
// which entry comes next or before under each mode; the radio's picks; and the stored queue,
// playing song and mode that survive a restart. It plays nothing itself.
import { toRaw, watch } from 'vue'
import { ConfigKey } from '../core/config'
import { stored_playing } from '../core/stored_records'
import { notPlayingAudio, type AudioRecord } from '../library-db/records'
import { PLAY_MODES, type PlayMode, type PlaylistStore } from './stores'
import { dropped } from '../host/log'

export interface ConfigStoreLike {
  config: Record<string, unknown>
  updateConfig(key: string, value: unknown): Promise<void>
}

// The stored queue ("s1.playlist"). Every rewrite replaces it whole, in one step.
export interface QueueRepository {
  queryPlaylist(): Promise<AudioRecord[]>
  replacePlaylist(audios: AudioRecord[]): Promise<void>
}

// The radio's source: a random drive song of the signed-in account, or null.
export interface RadioSource {
  getOne(): Promise<AudioRecord | null>
}

export interface PlayOrderDeps {
  playlistStore: PlaylistStore
  configStore: ConfigStoreLike
  playListRepository: QueueRepository
  audioRepository: RadioSource
  random?: () => number
}

// Stored queue records carry their place in the queue, so a restart restores the user's order
// (the stored queue is not replicated, so the extra field reaches no other device).
export const QUEUE_POSITION = 'queuePosition'

function plain<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T
}

// The stored records in queue order: by their position, those without one (stored before
// positions were kept) after them in the order the query gave.
export function restore_queue_order(stored: AudioRecord[]): AudioRecord[] {
  const position = (audio: AudioRecord) => {
    const value = (audio as unknown as Record<string, unknown>)[QUEUE_POSITION]
    return typeof value === 'number' && Number.isFinite(value) ? value : Infinity
  }
  return stored
    .map((audio, i) => ({ audio, i, at: position(audio) }))
    .sort((a, b) => (a.at === b.at ? a.i - b.i : a.at - b.at))
    .map(({ audio }) => {
      const copy = { ...audio } as unknown as Record<string, unknown>
      delete copy[QUEUE_POSITION]
      return copy as unknown as AudioRecord
    })
}

export class PlayOrderController {
  readonly playModeCollection = PLAY_MODES
  readonly playlistStore: PlaylistStore
  readonly configStore: ConfigStoreLike
  readonly playListRepository: QueueRepository
  readonly audioRepository: RadioSource
  sequenceIndices: number[] = []
  shuffleIndices: number[] = []
  shuffleIndex = -1
  radioNextAudio: AudioRecord | null = null
  private m_observed = false

  constructor(private readonly deps: PlayOrderDeps) {
    this.playlistStore = deps.playlistStore
    this.configStore = deps.configStore
    this.playListRepository = deps.playListRepository
    this.audioRepository = deps.audioRepository
  }

  get currentIndex(): number {
    return this.playlistStore.sequenceIndex
  }
  get playlist(): AudioRecord[] {
    return this.playlistStore.sequence
  }
  get mode(): PlayMode {
    return this.playlistStore.playMode
  }
  get playing(): AudioRecord {
    return this.playlistStore.playing
  }
  set playMode(mode: PlayMode) {
    this.playlistStore.playMode = mode
  }

  async init(): Promise<this> {
    await this.load()
    if (!this.m_observed) {
      this.m_observed = true
      this.observe()
    }
    return this
  }

  async reInit(): Promise<void> {
    // A pick made for the previous account must not play in this one.
    this.radioNextAudio = null
    await this.load()
  }

  private async load(): Promise<void> {
    const config = this.configStore.config
    const mode = config[ConfigKey.playMode]
    this.playlistStore.playMode = PLAY_MODES.includes(mode as PlayMode) ? (mode as PlayMode) : 'LIST_LOOP'
    const playing = config[ConfigKey.playing] as AudioRecord | null | undefined
    this.playlistStore.playing = playing && typeof playing.id === 'string' ? plain(playing) : plain(notPlayingAudio)
    const stored = restore_queue_order(await this.playListRepository.queryPlaylist())
    this.playlistStore.sequence.splice(0, this.playlistStore.sequence.length, ...stored)
    this.derive()
  }

  // Re-derives both index lists from the queue; a new shuffle is dealt, the playing entry first.
  derive(): void {
    const store = this.playlistStore
    const n = store.sequence.length
    if (n === 0) {
      store.sequenceIndex = -1
      this.shuffleIndex = -1
      this.sequenceIndices = []
      this.shuffleIndices = []
      return
    }
    const p = store.sequence.findIndex((audio) => audio.id === store.playing.id)
    this.sequenceIndices = [...Array(n).keys()]
    store.sequenceIndex = p
    const dealt = [...this.sequenceIndices]
    for (let i = 0; i < n; i++) {
      const j = i + Math.min(n - 1 - i, Math.floor((this.deps.random ?? Math.random)() * (n - i)))
      ;[dealt[i], dealt[j]] = [dealt[j], dealt[i]]
    }
    if (p !== -1) {
      dealt.splice(dealt.indexOf(p), 1)
      dealt.unshift(p)
    }
    this.shuffleIndices = dealt
    this.shuffleIndex = 0
  }

  private observe(): void {
    const store = this.playlistStore
    // Changes within one run of the script are handled once, after it.
    watch(
      () => store.sequence,
      () => {
        this.derive()
        // Copied from the raw entries: through the store's proxies a long queue takes many times as long.
        const stored = plain(toRaw(store.sequence)).map((audio, i) => ({ ...audio, [QUEUE_POSITION]: i }))
        this.playListRepository.replacePlaylist(stored).catch(dropped('保存播放列表失败：'))
      },
      { deep: true },
    )
    watch(
      () => store.playing,
      (playing) => {
        this.configStore.updateConfig(ConfigKey.playing, stored_playing(toRaw(playing))).catch(dropped('保存正在播放失败：'))
      },
    )
    watch(
      () => store.playMode,
      (mode) => {
        this.configStore.updateConfig(ConfigKey.playMode, mode).catch(dropped('保存播放模式失败：'))
      },
    )
  }

  seek(index: number): AudioRecord | undefined {
    this.playlistStore.sequenceIndex = index
    this.shuffleIndex = this.shuffleIndices.indexOf(index)
    return this.playlistStore.sequence[index]
  }

  private wrap(k: number, d: number, n: number): number {
    return (((k + d) % n) + n) % n
  }

  private relative(d: 1 | -1, mode: PlayMode): number | null {
    const n = this.playlistStore.sequence.length
    if (mode === 'SHUFFLE') {
      if (this.shuffleIndex === -1 || n === 0) return null
      return this.shuffleIndices[this.wrap(this.shuffleIndex, d, n)] ?? null
    }
    const k = this.playlistStore.sequenceIndex
    if (k === -1 || n === 0) return null
    return this.sequenceIndices[this.wrap(k, d, n)] ?? null
  }

  async next(): Promise<number | null> {
    if (this.mode === 'RADIO') return this.radioPick()
    return this.relative(1, this.mode)
  }

  async previous(): Promise<number | null> {
    return this.relative(-1, this.mode === 'RADIO' ? 'LIST_LOOP' : this.mode)
  }

  private async radioPick(): Promise<number | null> {
    let song = this.radioNextAudio
    this.radioNextAudio = null
    song ??= await this.audioRepository.getOne()
    if (!song) return null
    const at = this.playlistStore.sequence.findIndex((audio) => audio.id === song.id)
    if (at !== -1) return at
    return this.addAudio(song)
  }

  async preloadNextAudio(): Promise<AudioRecord | null> {
    if (this.mode === 'RADIO') {
      this.radioNextAudio = await this.audioRepository.getOne()
      return this.radioNextAudio
    }
    const index = this.relative(1, this.mode)
    return index === null ? null : (this.playlistStore.sequence[index] ?? null)
  }

  changePlayMode(): void {
    const at = PLAY_MODES.indexOf(this.mode)
    this.playMode = PLAY_MODES[(at + 1) % PLAY_MODES.length]
  }

  addAudio(audio: AudioRecord): number {
    this.playlistStore.sequence.push(audio)
    return this.playlistStore.sequence.length - 1
  }

  rebuild(audios: AudioRecord[]): void {
    this.playlistStore.sequence.splice(0, this.playlistStore.sequence.length, ...audios)
  }

  insertAudio(index: number, audio: AudioRecord): number {
    this.playlistStore.insertAudio(index, audio)
    return index
  }

  move(from: number, to: number): void {
    const [entry] = this.playlistStore.sequence.splice(from, 1)
    if (entry) this.playlistStore.sequence.splice(to, 0, entry)
  }

  remove(index: number): void {
    if (index === this.playlistStore.sequenceIndex) this.playlistStore.sequenceIndex = -1
    this.playlistStore.sequence.splice(index, 1)
  }

  empty(): void {
    this.radioNextAudio = null
    this.playlistStore.sequence.splice(0, this.playlistStore.sequence.length)
    this.sequenceIndices = []
    this.shuffleIndices = []
    this.playlistStore.sequenceIndex = -1
    this.shuffleIndex = -1
    this.playlistStore.playing = plain(notPlayingAudio)
  }
}
