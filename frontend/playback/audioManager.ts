// The audio manager: the front end's one driver of the playback engine. Every action that
// starts, stops or steers playback ends in one of its operations; it mirrors the engine's
// events into the "playerStore", decides what follows the end of a song, counts plays and asks
// for the next song to be pre-cached once 20 s of a song have played.
import { ConfigKey } from '../core/config'
import { failure_message, type Player, type PlayResult } from '../host/player'
import type { Logger } from '../host/log'
import { formatDuration, has_duration, type AudioRecord } from '../library-db/records'
import type { ConfigStoreLike, PlayOrderController } from './playOrderController'
import { Superseded, type DownloadService, type PlayService } from './playService'
import type { PlayerStore, PlaylistStore } from './stores'
import { dropped } from '../host/log'

export const PRELOAD_AFTER_MS = 20000
// The length the engine reports when neither the decoder nor the library knows one.
export const UNKNOWN_LENGTH_MS = 3_660_000
export const NOT_PLAYING_ID = '-1'
export const SEEK_FAILED = '跳转失败:'

export interface VolumeSetting {
  volume: number
  isMute: boolean
}

// How failures reach the user: a native error dialog, and a grouped toast for engine errors.
export interface Notices {
  errorDialog(message: string): Promise<void>
  errorToast(message: string): void
}

export interface PlayCounter {
  audioPlayCountIncrement(id: string): Promise<void>
  // Stores a measured length on a song stored without one; true when it did.
  audioDurationFill(id: string, seconds: number): Promise<boolean>
}

export interface AudioManagerDeps {
  player: Player
  playService: PlayService
  downloadService: DownloadService
  audioRepository: PlayCounter
  playerStore: PlayerStore
  playlistStore: PlaylistStore
  configStore: ConfigStoreLike
  controller: PlayOrderController
  notices: Notices
  log: Logger
}

export class AudioManager {
  readonly playService: PlayService
  readonly downloadService: DownloadService
  readonly audioRepository: PlayCounter
  readonly playerStore: PlayerStore
  readonly configStore: ConfigStoreLike
  readonly playlistStore: PlaylistStore
  isPreload = false
  // Plays run one after another; each takes a ticket, and one whose ticket is no longer the
  // latest stops at its next step. A newer play aborts the signal of the one before, which
  // stops waiting on its drive, so the chain moves on without it.
  private m_plays: Promise<void> = Promise.resolve()
  private m_ticket = 0
  private m_overtake = new AbortController()
  // Counts the engine's status reports ("onstart", "onstatuschange"); a play's answer is
  // older than any report that came while it was on its way.
  private m_reports = 0
  // The song whose start the engine reports next ("onmetadata" names no song).
  private m_starting: AudioRecord | null = null

  constructor(private readonly deps: AudioManagerDeps) {
    this.playService = deps.playService
    this.downloadService = deps.downloadService
    this.audioRepository = deps.audioRepository
    this.playerStore = deps.playerStore
    this.playlistStore = deps.playlistStore
    this.configStore = deps.configStore
  }

  init(): this {
    const setting = this.configStore.config[ConfigKey.volume] as Partial<VolumeSetting> | null | undefined
    const volume = typeof setting?.volume === 'number' ? setting.volume : 100
    this.playerStore.changeVolume(setting?.isMute === true, volume)
    this.playerStore.changePlayStatus('STOP')
    const player = this.deps.player
    player.on('onstart', () => {
      this.m_reports += 1
      this.isPreload = false
      this.playerStore.changePlayStatus('PLAYING')
      const playing = this.deps.controller.playing
      if (playing.id !== NOT_PLAYING_ID) this.audioRepository.audioPlayCountIncrement(playing.id).catch(dropped('增加播放次数失败：'))
    })
    player.on('ontimeupdate', (payload) => {
      this.playerStore.ontimeupdate(payload.current_duration, payload.total_duration)
      this.preload_trigger(payload.current_duration)
    })
    player.on('onmetadata', (payload) => {
      this.playerStore.onmetadata(payload.total_duration)
      this.fill_duration(payload.total_duration)
    })
    player.on('onbuffer', (payload) => this.playerStore.onbuffer(payload))
    player.on('onstatuschange', (payload) => {
      this.m_reports += 1
      this.playerStore.changePlayStatus(payload.play_status)
      if (payload.play_status === 'ERR') this.deps.notices.errorToast(payload.msg)
    })
    player.on('onended', () => {
      if (this.deps.controller.mode === 'SINGLE_LOOP') {
        this.playOrPause().catch(dropped('单曲循环重播失败：'))
        return
      }
      this.follow_end().catch(dropped('播放下一首失败：'))
    })
    player.on('ondevicechange', () => this.playerStore.reset())
    return this
  }

  private preload_trigger(position: number): void {
    if (this.isPreload || position < PRELOAD_AFTER_MS) return
    this.isPreload = true
    const playingId = this.deps.controller.playing.id
    void this.deps.controller
      .preloadNextAudio()
      .then((song) => {
        // The song that plays is being streamed (a one-song queue, or the radio picked it):
        // a second download of it would only compete with the stream.
        if (!song || song.id === playingId || song.id === this.deps.controller.playing.id) return
        return this.downloadService.prepareLoading(song)
      })
      .catch(dropped('预缓存失败：'))
  }

  // A song stored without a length gets the one the engine measured, so its rows stop showing
  // "00:00"; a stored length is never replaced, nor filled with the engine's unknown length.
  private fill_duration(totalMs: number | null): void {
    const song = this.m_starting
    this.m_starting = null
    if (!song || has_duration(song.duration) || totalMs === null || totalMs === UNKNOWN_LENGTH_MS) return
    const seconds = Math.floor(totalMs / 1000)
    if (seconds <= 0) return
    this.audioRepository
      .audioDurationFill(song.id, seconds)
      .then((stored) => {
        if (!stored) return
        // The queue's copy shows it too.
        song.duration = seconds
        song.durationFmt = formatDuration(seconds)
      })
      .catch(dropped('保存歌曲时长失败：'))
  }

  // Sends "reset" and clears the store; a failure of the command reaches the caller.
  async reset(): Promise<void> {
    await this.deps.player.reset()
    this.playerStore.reset()
  }

  private volume_fraction(): number {
    return this.playerStore.isMute ? 0 : this.playerStore.volume / 100
  }

  // The one play routine. Resolves once "reset" has been sent (or the play was overtaken
  // before it); the rest goes on behind it.
  private play(song: AudioRecord): Promise<void> {
    this.playlistStore.playing = song
    const ticket = ++this.m_ticket
    const current = () => ticket === this.m_ticket
    this.m_overtake.abort()
    this.m_overtake = new AbortController()
    const overtaken = this.m_overtake.signal
    return new Promise<void>((resetSent) => {
      this.m_plays = this.m_plays.then(() => this.run_play(song, current, overtaken, resetSent))
    })
  }

  private async run_play(song: AudioRecord, current: () => boolean, overtaken: AbortSignal, resetSent: () => void): Promise<void> {
    try {
      if (!current()) return
      try {
        await this.reset()
      } catch (failure) {
        this.playerStore.reset()
        if (current()) this.show_error(failure)
        return
      } finally {
        resetSent()
      }
      if (!current()) return
      let answer: PlayResult
      const reports = this.m_reports
      this.m_starting = song
      try {
        answer = await this.playService.play(song, { volume: this.volume_fraction(), current, overtaken })
      } catch (failure) {
        if (failure instanceof Superseded || !current()) return
        // A failed link or a refused play must not leave the spinner running.
        this.playerStore.changePlayStatus('ERR')
        this.show_error(failure)
        return
      }
      // A drive that refuses the download at once can report "ERR" before the answer of the
      // command ("PENDING") arrives; the answer must not put the spinner back over it.
      if (current() && reports === this.m_reports) this.playerStore.changePlayStatus(answer.play_status)
    } catch (error) {
      // Nothing that fails here may stop the plays that follow.
      dropped('播放失败：')(error)
    } finally {
      resetSent()
    }
  }

  // Not waited for: the dialog answers only when the user closes it, and the plays that
  // follow must not queue up behind it.
  private show_error(failure: unknown): void {
    this.deps.notices.errorDialog(failure_message(failure)).catch(dropped('显示错误对话框失败：'))
  }

  async playWithAudio(song: AudioRecord): Promise<void> {
    if (song.id === this.deps.controller.playing.id) return
    const at = this.playlistStore.sequence.findIndex((audio) => audio.id === song.id)
    if (at !== -1) return this.playWithIdx(at)
    const current = this.deps.controller.currentIndex
    const index =
      current !== -1 ? this.deps.controller.insertAudio(current + 1, song) : this.deps.controller.addAudio(song)
    return this.playWithIdx(index)
  }

  async playWithIdx(index: number): Promise<void> {
    const song = this.deps.controller.seek(index)
    if (!song) return
    return this.play(song)
  }

  async playAudios(audios: AudioRecord[]): Promise<void> {
    this.deps.controller.playMode = 'LIST_LOOP'
    this.deps.controller.rebuild(audios)
    if (audios.length === 0) return
    return this.playWithIdx(0)
  }

  add2Playlist(song: AudioRecord, next = false): void {
    const sequence = this.playlistStore.sequence
    const at = sequence.findIndex((audio) => audio.id === song.id)
    const current = this.deps.controller.currentIndex
    if (at !== -1) {
      if (!next || at === current + 1) return
      // "to" counts after the removal: an entry before the current one lands at current.
      this.deps.controller.move(at, at < current ? current : current + 1)
      return
    }
    if (next) this.deps.controller.insertAudio(current + 1, song)
    else this.deps.controller.addAudio(song)
  }

  async removeAudio(index: number): Promise<void> {
    const entry = this.playlistStore.sequence[index]
    if (this.deps.controller.mode !== 'RADIO' && entry && entry.id === this.deps.controller.playing.id) {
      await this.reset()
    }
    this.deps.controller.remove(index)
  }

  async emptyPlaylist(): Promise<void> {
    this.deps.controller.empty()
    await this.reset()
  }

  async playOrPause(): Promise<void> {
    const playing = this.deps.controller.playing
    // Nothing was ever played: there is nothing to start or resume.
    if (playing.id === NOT_PLAYING_ID) return
    const answer = await this.deps.player.status()
    switch (answer.play_status) {
      case 'STOP':
        return this.play(playing)
      case 'ERR':
        this.show_error(answer)
        return
      default:
        await this.deps.player.playOrPause().catch(dropped('播放或暂停失败：'))
    }
  }

  async next(): Promise<void> {
    const index = await this.deps.controller.next()
    if (index !== null) return this.playWithIdx(index)
  }

  // A song ended on its own (outside "SINGLE_LOOP"): the next one by the mode plays. With none
  // (an empty radio pick, no current entry, a pick that failed) the engine stays stopped and
  // the store says so, unless a play started meanwhile: nothing is left to pause or seek in.
  private async follow_end(): Promise<void> {
    const ticket = this.m_ticket
    const index = await this.deps.controller.next().catch(() => null)
    if (index !== null) return this.playWithIdx(index)
    if (ticket === this.m_ticket) this.playerStore.reset()
  }

  async previou(): Promise<void> {
    const index = await this.deps.controller.previous()
    if (index !== null) return this.playWithIdx(index)
  }

  async seek(position: number): Promise<void> {
    const { buffer, duration } = this.playerStore
    if (buffer === 0) return
    if (position >= buffer * (duration ?? 0)) return
    try {
      await this.deps.player.seek(position)
      this.playerStore.seek(position)
    } catch (error) {
      this.deps.log.info(SEEK_FAILED + failure_message(error))
    }
  }

  async mute(): Promise<void> {
    const isMute = !this.playerStore.isMute
    const volume = this.playerStore.volume
    try {
      await this.deps.player.setVolume(isMute ? 0 : volume / 100)
    } catch (error) {
      dropped('设置静音失败：')(error)
      return
    }
    this.store_volume({ volume, isMute })
  }

  async changeVolume(volume: number): Promise<void> {
    const isMute = volume === 0
    try {
      await this.deps.player.setVolume(volume / 100)
    } catch (error) {
      dropped('设置音量失败：')(error)
      return
    }
    this.store_volume({ volume, isMute })
  }

  private store_volume(setting: VolumeSetting): void {
    this.playerStore.changeVolume(setting.isMute, setting.volume)
    this.configStore.updateConfig(ConfigKey.volume, { ...setting }).catch(dropped('保存音量失败：'))
  }

  changePlayMode(): void {
    this.deps.controller.changePlayMode()
  }
}
