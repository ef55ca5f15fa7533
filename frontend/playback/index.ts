// Playback at start-up: two plugins create the play-order controller (its loading runs in the
// background) and then the audio manager over the services the root provided, and provide them
// (use_playback()) and the player hooks the other rooms play through (use_player_hooks()).
import type { App, InjectionKey, Plugin } from 'vue'
import type { Host } from '../host'
import { DialogKind } from '../host/dialog'
import { AudioRepository, PlayListRepository } from '../library-db'
import { useConfigStore } from '../core/configStore'
import { toast } from '../core/late_parts'
import type { PlayerHooks } from '../core/layoutBus'
import { PLAYER_HOOKS, use_host, use_service } from '../core/services'
import { use_drive_clients } from '../drive-api'
import type { DriveClients } from '../drive-api/types'
import { AudioManager, NOT_PLAYING_ID, type Notices } from './audioManager'
import { forget_lyric, LyricLoader } from './lyrics/loader'
import { PlayOrderController } from './playOrderController'
import { DownloadService, PlayService } from './playService'
import { usePlayerStore, usePlaylistStore } from './stores'

export const ERROR_TITLE = 'Corvelin'
export const TOAST_MS = 3000

export interface Playback {
  playOrderController: PlayOrderController
  audioManager: AudioManager
  lyricLoader: LyricLoader
  host: Host
}

export interface PlaybackOptions {
  // The outside catalogue's lyric by catalogue id.
  catalogueLyric?: (extId: string) => Promise<string>
}

export const PLAYBACK: InjectionKey<Playback> = Symbol('playback')

export const use_playback = (): Playback => use_service(PLAYBACK)

export function native_notices(host: Host): Notices {
  return {
    errorDialog: (message) => host.dialogs.message(message, { title: ERROR_TITLE, kind: DialogKind.Error }),
    errorToast: (message) => {
      toast({ message, type: 'error', grouping: true, duration: TOAST_MS }, host.log)
    },
  }
}

function no_catalogue(): Promise<string> {
  return Promise.reject(new Error('曲库歌词不可用'))
}

// The play-order controller first: it starts loading the stored queue in the background.
function create_controller(host: Host): PlayOrderController {
  const controller = new PlayOrderController({
    playlistStore: usePlaylistStore(),
    configStore: useConfigStore(),
    playListRepository: new PlayListRepository(),
    audioRepository: new AudioRepository(),
  })
  controller.init().catch((error) => host.log.info('加载播放列表失败：' + String(error)))
  return controller
}

// Then the audio manager, which listens to the engine from now on, and the lyric loader.
function create_audio_manager(
  playOrderController: PlayOrderController,
  options: PlaybackOptions,
  host: Host,
  driveClients: DriveClients,
): Playback {
  const drives = () => driveClients
  const services = { player: host.player, fs: host.fs, log: host.log, drives }
  const playerStore = usePlayerStore()
  const audioManager = new AudioManager({
    ...services,
    playService: new PlayService(playerStore, services),
    downloadService: new DownloadService(services),
    audioRepository: new AudioRepository(),
    playerStore,
    playlistStore: usePlaylistStore(),
    configStore: useConfigStore(),
    controller: playOrderController,
    notices: native_notices(host),
  }).init()
  const lyricLoader = new LyricLoader({
    fs: host.fs,
    http: host.http,
    log: host.log,
    drives,
    catalogueLyric: options.catalogueLyric ?? no_catalogue,
  })
  return { playOrderController, audioManager, lyricLoader, host }
}

// The two start-up plugins of playback: the play-order controller (which starts loading the
// queue) and the audio manager (which starts listening to the engine's events).
export interface PlaybackPlugins {
  playOrderControllerPlugin: Plugin
  audioManagerPlugin: Plugin
}

// What the library views and the editor play, queue and remove through.
export function player_hooks(created: Pick<Playback, 'audioManager' | 'playOrderController' | 'host'>): PlayerHooks {
  const { audioManager, playOrderController, host } = created
  return {
    playAudios: (audios) => void audioManager.playAudios(audios),
    playWithAudio: (audio) => void audioManager.playWithAudio(audio),
    add2Playlist: (audio, next) => audioManager.add2Playlist(audio, next),
    remove: (id) => {
      const at = playOrderController.playlist.findIndex((audio) => audio.id === id)
      if (at !== -1) playOrderController.remove(at)
    },
    playingId: () => {
      const id = playOrderController.playing.id
      return id === NOT_PLAYING_ID ? null : id
    },
    forgetLyric: (fileId) => forget_lyric(host.fs, fileId),
  }
}

// What a login or logout asks of playback: the engine reset, the queue emptied or reloaded.
export function playback_account_parts(created: Pick<Playback, 'audioManager' | 'playOrderController'>) {
  const { audioManager, playOrderController } = created
  return {
    player: { reset: () => audioManager.reset() },
    queue: {
      reInit: () => playOrderController.reInit(),
      empty: async () => playOrderController.empty(),
    },
  }
}

// The two start-up plugins, installed in this order after the store library and the host.
export function playback_plugins(options: PlaybackOptions = {}): PlaybackPlugins {
  let controller: PlayOrderController | null = null
  return {
    playOrderControllerPlugin: {
      install(app: App) {
        controller = create_controller(app.runWithContext(use_host))
      },
    },
    audioManagerPlugin: {
      install(app: App) {
        if (!controller) throw new Error('播放顺序控制器须先于音频管理器安装')
        const [host, driveClients] = app.runWithContext(() => [use_host(), use_drive_clients()] as const)
        const created = create_audio_manager(controller, options, host, driveClients)
        app.provide(PLAYBACK, created)
        app.provide(PLAYER_HOOKS, player_hooks(created))
      },
    },
  }
}
