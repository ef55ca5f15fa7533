// Playback at start-up: one plugin creates the play-order controller (its loading runs in the
// background) and then the audio manager, and hands them to the layout and the account
// actions. Screens reach them through playback() afterwards.
import type { Plugin } from 'vue'
import { ElMessage } from 'element-plus'
import type { Host } from '../host'
import { DialogKind } from '../host/dialog'
import { AudioRepository, PlayListRepository } from '../library-db'
import type { AudioRecord } from '../library-db/records'
import { ConfigKey, type AccountInfo } from '../shell/config'
import { useConfigStore } from '../shell/configStore'
import { playerHooks } from '../shell/layout/layoutBus'
import { install_account_parts } from '../shell/settings/accountService'
import { drive_clients } from '../sources/drives'
import { AudioManager, type Notices } from './audioManager'
import { LyricLoader } from './lyrics/loader'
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

let installed: Playback | null = null

export function playback_ready(): boolean {
  return installed !== null
}

export function playback(): Playback {
  if (!installed) throw new Error('播放尚未启动')
  return installed
}

export function native_notices(host: Host): Notices {
  return {
    errorDialog: (message) => host.dialogs.message(message, { title: ERROR_TITLE, kind: DialogKind.Error }),
    errorToast: (message) => {
      ElMessage({ message, type: 'error', grouping: true, duration: TOAST_MS })
    },
  }
}

function no_catalogue(): Promise<string> {
  return Promise.reject(new Error('曲库歌词不可用'))
}

export function create_playback(host: Host, options: PlaybackOptions = {}): Playback {
  const configStore = useConfigStore()
  const account = { accountId: () => (configStore.config[ConfigKey.account] as AccountInfo | null)?.accountId ?? 'guest' }
  const audioRepository = new AudioRepository(account)
  const playOrderController = new PlayOrderController({
    playlistStore: usePlaylistStore(),
    configStore,
    playListRepository: new PlayListRepository(),
    audioRepository,
  })
  // Loads in the background; until then the queue is empty.
  playOrderController.init().catch((error) => host.log.info('加载播放列表失败：' + String(error)))
  const services = { player: host.player, fs: host.fs, log: host.log, drives: drive_clients }
  const playerStore = usePlayerStore()
  const audioManager = new AudioManager({
    ...services,
    playService: new PlayService(playerStore, services),
    downloadService: new DownloadService(services),
    audioRepository,
    playerStore,
    playlistStore: usePlaylistStore(),
    configStore,
    controller: playOrderController,
    notices: native_notices(host),
  }).init()
  const lyricLoader = new LyricLoader({
    fs: host.fs,
    http: host.http,
    log: host.log,
    drives: drive_clients,
    catalogueLyric: options.catalogueLyric ?? no_catalogue,
  })
  return { playOrderController, audioManager, lyricLoader, host }
}

// The start-up plugin: creates both, in this order, and wires them in.
export function playback_plugin(host: Host, options: PlaybackOptions = {}): Plugin {
  return {
    install() {
      const created = create_playback(host, options)
      installed = created
      const { audioManager, playOrderController } = created
      playerHooks.playAudios = (audios) => void audioManager.playAudios(audios as AudioRecord[])
      playerHooks.remove = (id) => {
        const at = playOrderController.playlist.findIndex((audio) => audio.id === id)
        if (at !== -1) playOrderController.remove(at)
      }
      install_account_parts({
        player: { reset: () => audioManager.reset() },
        queue: {
          reInit: () => playOrderController.reInit(),
          empty: async () => playOrderController.empty(),
        },
      })
    },
  }
}
