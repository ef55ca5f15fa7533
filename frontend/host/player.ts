// The native playback engine: its ten commands and its seven events.
//
// Native commands (top-level keys camelCase, fields inside the records snake_case):
//   "play_with_file"   {playWithFile: PlayWithFile}     -> PlayResult; rejects with a PlayResult
//   "play_with_stream" {playWithStream: PlayWithStream} -> PlayResult {"PENDING", "success"};
//                                                          rejects with a PlayResult
//   "play_or_pause"    {}                 -> null
//   "status"           {}                 -> PlayResult (also for "ERR"; never rejects)
//   "set_volume"       {val: 0..1}        -> null
//   "reset"            {}                 -> null; rejects with a PlayResult (no output device)
//   "seek"             {val: whole ms}    -> null
//   "download"         {size, url, absoluteCacheFile, playPlatform} -> null once queued
//   "dev_list", "change_dev": see audio_device.ts
// A record the native side cannot accept rejects with a text before anything happens.
//
// Native events, sent to the main window:
//   "ontimeupdate" ProgressPayload   every 500 ms while a started song plays
//   "onmetadata"   MetadataPayload   once per start, first
//   "onstart"      "onstart"         once per start, after "onmetadata"
//   "onstatuschange" PlayResult      each reported change of state
//   "onbuffer"     fraction 0..1     how much of the song the engine holds
//   "onended"      "onended"         a song played to its end
//   "ondevicechange" 0               the output device was given up
import { invoke, native } from './bridge'
import { MemoryAudioDevices, native_audio_devices, type AudioDevices } from './audio_device'

export type PlayStatus = 'PENDING' | 'PLAYING' | 'PAUSE' | 'STOP' | 'ERR'
export type PlayPlatform = 'ALIYUN_DRIVE' | 'BAIDU_DRIVE'

export interface PlayResult {
  play_status: PlayStatus
  msg: string
}

export interface PlayWithFile {
  audio_path: string
  audio_id: string
  volume: number
  // Whole seconds, or null.
  refer_duration: number | null
}

export interface PlayWithStream {
  url: string
  cache_path: string
  play_platform: PlayPlatform
  audio_id: string
  size: number
  volume: number
  refer_duration: number | null
}

export interface DownloadRequest {
  size: number
  url: string
  absoluteCacheFile: string
  playPlatform: PlayPlatform
}

export interface ProgressPayload {
  total_duration: number | null
  current_duration: number
}

export interface MetadataPayload {
  total_duration: number | null
}

export interface PlayerEvents {
  ontimeupdate: ProgressPayload
  onmetadata: MetadataPayload
  onstart: string
  onstatuschange: PlayResult
  onbuffer: number
  onended: string
  ondevicechange: number
}

export type PlayerEventName = keyof PlayerEvents

export const PLAYER_EVENTS: readonly PlayerEventName[] = [
  'ontimeupdate',
  'onmetadata',
  'onstart',
  'onstatuschange',
  'onbuffer',
  'onended',
  'ondevicechange',
]

export interface Player extends AudioDevices {
  playWithFile(record: PlayWithFile): Promise<PlayResult>
  playWithStream(record: PlayWithStream): Promise<PlayResult>
  playOrPause(): Promise<void>
  status(): Promise<PlayResult>
  setVolume(val: number): Promise<void>
  reset(): Promise<void>
  seek(val: number): Promise<void>
  download(request: DownloadRequest): Promise<void>
  // Answers a function that removes the handler again.
  on<E extends PlayerEventName>(event: E, handler: (payload: PlayerEvents[E]) => void): () => void
}

type Invoke = <T>(command: string, args?: object) => Promise<T>

async function call_void(call: Invoke, command: string, args?: object): Promise<void> {
  await call(command, args)
}

export function native_player(call: Invoke = invoke): Player {
  return {
    ...native_audio_devices(call),
    playWithFile: (playWithFile) => call<PlayResult>('play_with_file', { playWithFile }),
    playWithStream: (playWithStream) => call<PlayResult>('play_with_stream', { playWithStream }),
    playOrPause: () => call_void(call, 'play_or_pause'),
    status: () => call<PlayResult>('status'),
    setVolume: (val) => call_void(call, 'set_volume', { val }),
    reset: () => call_void(call, 'reset'),
    seek: (val) => call_void(call, 'seek', { val }),
    download: (request) => call_void(call, 'download', { ...request }),
    on: (event, handler) => native().listen(event, handler as (payload: unknown) => void),
  }
}

// The message a failure carries: a PlayResult's msg, an Error's message, or the text itself.
export function failure_message(failure: unknown): string {
  if (typeof failure === 'string') return failure
  if (failure instanceof Error) return failure.message
  if (failure && typeof failure === 'object' && typeof (failure as { msg?: unknown }).msg === 'string') {
    return (failure as PlayResult).msg
  }
  return JSON.stringify(failure) ?? String(failure)
}

export interface SentCommand {
  command: string
  args: Record<string, unknown>
}

type Handlers = { [E in PlayerEventName]: Set<(payload: PlayerEvents[E]) => void> }

// Stand-in engine: records every command in its wire form, answers from its fields and emits
// events when a test says so.
export class MemoryPlayer extends MemoryAudioDevices implements Player {
  readonly sent: SentCommand[] = []
  // What "status" answers.
  statusAnswer: PlayResult = { play_status: 'STOP', msg: '' }
  // Set to make the next calls of these commands reject with it.
  resetFailure: PlayResult | null = null
  playFailure: PlayResult | null = null
  // Set to make "set_volume" or "seek" reject.
  volumeFailure: unknown = null
  seekFailure: unknown = null
  private m_handlers = Object.fromEntries(PLAYER_EVENTS.map((e) => [e, new Set()])) as unknown as Handlers

  private record(command: string, args: Record<string, unknown> = {}): void {
    this.sent.push({ command, args: structuredClone(args) })
  }

  // The names of the commands sent so far (dev_list and change_dev are kept apart, in `changed`).
  commands(): string[] {
    return this.sent.map((c) => c.command)
  }

  async playWithFile(playWithFile: PlayWithFile): Promise<PlayResult> {
    this.record('play_with_file', { playWithFile })
    if (this.playFailure) throw this.playFailure
    return { play_status: 'PLAYING', msg: 'success' }
  }
  async playWithStream(playWithStream: PlayWithStream): Promise<PlayResult> {
    this.record('play_with_stream', { playWithStream })
    if (this.playFailure) throw this.playFailure
    return { play_status: 'PENDING', msg: 'success' }
  }
  async playOrPause(): Promise<void> {
    this.record('play_or_pause')
  }
  async status(): Promise<PlayResult> {
    this.record('status')
    return { ...this.statusAnswer }
  }
  async setVolume(val: number): Promise<void> {
    this.record('set_volume', { val })
    if (this.volumeFailure) throw this.volumeFailure
  }
  async reset(): Promise<void> {
    this.record('reset')
    if (this.resetFailure) throw this.resetFailure
  }
  async seek(val: number): Promise<void> {
    this.record('seek', { val })
    if (this.seekFailure) throw this.seekFailure
  }
  async download(request: DownloadRequest): Promise<void> {
    this.record('download', { ...request })
  }

  on<E extends PlayerEventName>(event: E, handler: (payload: PlayerEvents[E]) => void): () => void {
    const set = this.m_handlers[event] as Set<(payload: PlayerEvents[E]) => void>
    set.add(handler)
    return () => set.delete(handler)
  }

  listenerCount(event: PlayerEventName): number {
    return this.m_handlers[event].size
  }

  // What the engine does when it sends an event to the main window.
  emit<E extends PlayerEventName>(event: E, payload: PlayerEvents[E]): void {
    for (const handler of [...(this.m_handlers[event] as Set<(payload: PlayerEvents[E]) => void>)]) handler(payload)
  }
}
