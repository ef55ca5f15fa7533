// A playback rig over the memory player: the two stores, the controller and the audio manager
// as the start-up makes them, with stand-in drives, file system, notices and radio.
import { createPinia, setActivePinia } from 'pinia'
import { reactive } from 'vue'
import { MemoryFileSystem } from '../../host/fs'
import { MemoryLogger } from '../../host/log'
import { MemoryPlayer } from '../../host/player'
import type { AudioRecord } from '../../library-db/records'
import type { AliyunDriveApi, BaiduDriveApi, DriveClients } from '../../drive-api/types'
import { AudioManager } from '../audioManager'
import { PlayOrderController, type QueueRepository } from '../playOrderController'
import { DownloadService, PlayService } from '../playService'
import { usePlayerStore, usePlaylistStore } from '../stores'

export const ROOT = '/data/corvelin'
export const audio_cache = (fileId: string) => `${ROOT}/caches/audios/${fileId}`

// Drive stand-ins: each call is recorded; answers come from the maps, a missing link fails
// with the drive's reason.
export class StandInDrives implements DriveClients {
  readonly calls: string[] = []
  links = new Map<string, string>()
  sizes = new Map<string, number>()
  // Held answers: a test resolves them when it wants the link to arrive.
  held = new Map<string, Promise<void>>()
  failure = '当前音频已失效，请检测云盘文件状态或者顶部刷新媒体库'
  aliyunApi: Partial<AliyunDriveApi> = {}
  baiduApi: Partial<BaiduDriveApi> = {}

  private async link(fileId: string): Promise<string> {
    await this.held.get(fileId)
    const link = this.links.get(fileId)
    if (!link) throw new Error(this.failure)
    return link
  }

  aliyun(): AliyunDriveApi {
    return {
      getDownloadUrl: async (fileId, driveId) => {
        this.calls.push(`aliyun.getDownloadUrl ${fileId} ${driveId}`)
        return this.link(fileId)
      },
      openFile: async (fileId, driveId) => {
        this.calls.push(`aliyun.openFile ${fileId} ${driveId}`)
        return { file_id: fileId, size: this.sizes.get(fileId) ?? 0 }
      },
      ...this.aliyunApi,
    } as AliyunDriveApi
  }

  baidu(): BaiduDriveApi {
    return {
      getDownloadUrl: async (fsId) => {
        this.calls.push(`baidu.getDownloadUrl ${fsId}`)
        return this.link(String(fsId))
      },
      openFile: async (fsId) => {
        this.calls.push(`baidu.openFile ${fsId}`)
        return { fs_id: String(fsId), server_filename: '', path: '', isdir: 0, size: this.sizes.get(String(fsId)) ?? 0 }
      },
      ...this.baiduApi,
    } as BaiduDriveApi
  }
}

// The stored queue, remembered in memory: what each rewrite left.
export class MemoryQueueRepository implements QueueRepository {
  stored: AudioRecord[] = []
  rewrites = 0
  async queryPlaylist() {
    return structuredClone(this.stored)
  }
  async replacePlaylist(audios: AudioRecord[]) {
    this.rewrites += 1
    this.stored = structuredClone(audios)
  }
}

export const flush = () => new Promise((resolve) => setTimeout(resolve, 0))

export interface RigOptions {
  config?: Record<string, unknown>
  radio?: Array<AudioRecord | null>
  random?: () => number
  // The error dialog is never closed by the user.
  dialogStaysOpen?: boolean
}

export function make_rig(options: RigOptions = {}) {
  setActivePinia(createPinia())
  const player = new MemoryPlayer()
  const fs = new MemoryFileSystem(ROOT)
  const log = new MemoryLogger()
  const drives = new StandInDrives()
  const config = reactive({
    config: { ...(options.config ?? {}) } as Record<string, unknown>,
    written: [] as Array<[string, unknown]>,
    async updateConfig(key: string, value: unknown) {
      this.config[key] = value
      this.written.push([key, structuredClone(value)])
    },
  })
  const radio = [...(options.radio ?? [])]
  const radioPicks = { count: 0 }
  const queue = new MemoryQueueRepository()
  const playlistStore = usePlaylistStore()
  const playerStore = usePlayerStore()
  const controller = new PlayOrderController({
    playlistStore,
    configStore: config,
    playListRepository: queue,
    audioRepository: {
      getOne: async () => {
        radioPicks.count += 1
        return radio.length > 0 ? (radio.shift() ?? null) : null
      },
    },
    random: options.random,
  })
  const dialogs: string[] = []
  const toasts: string[] = []
  const counted: string[] = []
  const filled: Array<[string, number]> = []
  const services = { player, fs, log, drives: () => drives }
  const manager = new AudioManager({
    ...services,
    playService: new PlayService(playerStore, services),
    downloadService: new DownloadService(services),
    audioRepository: {
      audioPlayCountIncrement: async (id) => void counted.push(id),
      audioDurationFill: async (id, seconds) => filled.push([id, seconds]) > 0,
    },
    playerStore,
    playlistStore,
    configStore: config,
    controller,
    notices: {
      errorDialog: (message) => {
        dialogs.push(message)
        return options.dialogStaysOpen ? new Promise<void>(() => {}) : Promise.resolve()
      },
      errorToast: (message) => void toasts.push(message),
    },
  }).init()
  return { player, fs, log, drives, config, queue, controller, manager, playerStore, playlistStore, dialogs, toasts, counted, filled, radio, radioPicks }
}

export type Rig = ReturnType<typeof make_rig>

// Queues the songs (as the controller's init would find them stored) with entry `current`
// playing, and lets the observers settle.
export async function queued(rig: Rig, songs: AudioRecord[], current = -1): Promise<void> {
  rig.queue.stored = structuredClone(songs)
  if (current >= 0) rig.config.config['player.playing'] = structuredClone(songs[current])
  await rig.controller.init()
  await flush()
}
