// Starting one song on the engine by its source, and pre-caching the song that comes next.
// Drive songs play from a complete cached copy when there is one, else they stream from a
// download link with the cache path handed to the engine, which writes the finished download
// there. Local songs play from their folder and are never cached.
import type { FileSystem } from '../host/fs'
import { join_path } from '../host/fs'
import type { Logger } from '../host/log'
import type { Player, PlayPlatform, PlayResult } from '../host/player'
import type { AudioRecord } from '../library-db/records'
import type { DriveClients } from '../drive-api/types'
import type { PlayerStore } from './stores'
import { dropped } from '../host/log'

export const PlayText = {
  webdav: '桌面端暂不支持WebDAV',
  notImplemented: 'Function not implemented.',
  incomplete: '文件不完整，删除本地缓存，并尝试使用网络流进行播放',
  aliyunStream: '开始尝试从Aliyun网络流进行播放:',
  baiduStream: '开始尝试从baidu网络流进行播放:',
  playFailed: '播放异常：',
  precacheSong: '预缓存歌曲:',
  precacheComplete: ',存在且完整',
  precacheIncomplete: ',存在不完整，开始删除',
  precacheStart: '开始预缓存歌曲：',
} as const

export const CACHES = 'caches'
export const AUDIO_CACHE = 'audios'
export const LYRIC_CACHE = 'lyrics'

// File ids come from drive listings and replication: outside input that must not choose
// where the front end reads, writes or deletes.
const FILE_ID_PATTERN = /^[A-Za-z0-9._-]{1,128}$/

export function checked_file_id(fileId: unknown): string {
  const text = typeof fileId === 'number' && Number.isSafeInteger(fileId) ? String(fileId) : fileId
  if (typeof text !== 'string' || !FILE_ID_PATTERN.test(text) || text === '.' || text === '..') {
    throw new Error(`无效的文件 id：${JSON.stringify(fileId) ?? String(fileId)}`)
  }
  return text
}

// The cache file of a song below the local data folder's "caches/<folder>".
export async function cache_file(fs: FileSystem, folder: string, fileId: unknown): Promise<string> {
  const id = checked_file_id(fileId)
  return join_path(await fs.appLocalDataDir(), CACHES, folder, id)
}

// The engine takes whole seconds or null; a library value may be fractional or missing.
export function refer_duration(duration: unknown): number | null {
  return typeof duration === 'number' && Number.isFinite(duration) && duration >= 0 ? Math.floor(duration) : null
}

export function err(msg: string): PlayResult {
  return { play_status: 'ERR', msg }
}

// Thrown when a newer play has taken over while this one waited.
export class Superseded extends Error {
  constructor() {
    super('superseded')
  }
}

export interface PlayOptions {
  volume: number
  // False once a newer play has been asked for; checked after every wait.
  current?: () => boolean
  // Aborted once a newer play has been asked for: a wait on a drive is given up then, so the
  // newer play never waits behind a drive that does not answer.
  overtaken?: AbortSignal
}

export interface PlaybackServiceDeps {
  player: Player
  fs: FileSystem
  log: Logger
  drives: () => DriveClients
}

type CacheLookup = { played: PlayResult } | { cachePath: string }

function reason(error: unknown): string {
  return error instanceof Error ? error.message : typeof error === 'string' ? error : JSON.stringify(error)
}

async function link_of(song: AudioRecord, drives: () => DriveClients): Promise<string> {
  const fileId = String(song.fileId)
  if (song.audioFrom === 'ALIYUN_DRIVE') return drives().aliyun().getDownloadUrl(fileId, song.driveId ?? '')
  return drives().baidu().getDownloadUrl(fileId)
}

async function size_of(song: AudioRecord, drives: () => DriveClients): Promise<number> {
  const fileId = String(song.fileId)
  const details =
    song.audioFrom === 'ALIYUN_DRIVE'
      ? await drives().aliyun().openFile(fileId, song.driveId ?? '')
      : await drives().baidu().openFile(fileId)
  return Number(details.size ?? 0)
}

export class PlayService {
  constructor(
    readonly playerStore: PlayerStore,
    private readonly m_deps: PlaybackServiceDeps,
  ) {}

  async tryPlayWithCache(song: AudioRecord, options: PlayOptions): Promise<CacheLookup> {
    const { fs, player, log } = this.m_deps
    const cachePath = await cache_file(fs, AUDIO_CACHE, song.fileId)
    if (await fs.exists(cachePath)) {
      if ((await fs.size(cachePath)) === song.size) {
        ensure_current(options)
        const played = await player.playWithFile({
          audio_path: cachePath,
          audio_id: song.id,
          volume: options.volume,
          refer_duration: refer_duration(song.duration),
        })
        return { played }
      }
      log.info(PlayText.incomplete)
      fs.remove(cachePath).catch(dropped('删除不完整的缓存失败：'))
    }
    return { cachePath }
  }

  async play(song: AudioRecord, options: PlayOptions): Promise<PlayResult> {
    const { player } = this.m_deps
    switch (song.audioFrom) {
      case 'ALIYUN_DRIVE':
      case 'BAIDU_DRIVE':
        return this.play_drive(song, options)
      case 'LOCAL_FILE_SYSTEM':
        return player.playWithFile({
          audio_path: join_path(song.path, `${song.fileName}.${song.fileExt}`),
          audio_id: song.id,
          volume: options.volume,
          refer_duration: refer_duration(song.duration),
        })
      case 'WEBDAV_DRIVE':
        throw err(PlayText.webdav)
      default:
        throw new Error(PlayText.notImplemented)
    }
  }

  private async play_drive(song: AudioRecord, options: PlayOptions): Promise<PlayResult> {
    const { player, log, drives } = this.m_deps
    const baidu = song.audioFrom === 'BAIDU_DRIVE'
    try {
      const lookup = await this.tryPlayWithCache(song, options)
      if ('played' in lookup) return lookup.played
      ensure_current(options)
      log.info((baidu ? PlayText.baiduStream : PlayText.aliyunStream) + song.songName)
      this.playerStore.changePlayStatus('PENDING')
      let url: string
      try {
        url = await unless_overtaken(link_of(song, drives), options)
      } catch (error) {
        if (error instanceof Superseded) throw error
        throw err(reason(error))
      }
      ensure_current(options)
      return await player.playWithStream({
        url,
        cache_path: lookup.cachePath,
        play_platform: song.audioFrom as PlayPlatform,
        audio_id: song.id,
        size: song.size,
        volume: options.volume,
        refer_duration: refer_duration(song.duration),
      })
    } catch (error) {
      if (baidu && !(error instanceof Superseded)) log.info(PlayText.playFailed + reason(error))
      throw error
    }
  }
}

function ensure_current(options: PlayOptions): void {
  if (options.current && !options.current()) throw new Superseded()
}

// `work`, unless the play is overtaken first: it then fails with Superseded at once, and what
// `work` brings later is dropped.
function unless_overtaken<T>(work: Promise<T>, options: PlayOptions): Promise<T> {
  const signal = options.overtaken
  if (!signal) return work
  return new Promise<T>((resolve, reject) => {
    const drop = () => reject(new Superseded())
    if (signal.aborted) drop()
    signal.addEventListener('abort', drop, { once: true })
    work.then(resolve, reject).finally(() => signal.removeEventListener('abort', drop))
  })
}

export class DownloadService {
  constructor(private readonly m_deps: PlaybackServiceDeps) {}

  async prepareLoading(song: AudioRecord): Promise<void> {
    const { fs, log, player, drives } = this.m_deps
    if (song.audioFrom === 'LOCAL_FILE_SYSTEM') return
    if (song.audioFrom === 'WEBDAV_DRIVE') throw undefined
    if (song.audioFrom !== 'ALIYUN_DRIVE' && song.audioFrom !== 'BAIDU_DRIVE') throw new Error(PlayText.notImplemented)
    const cachePath = await cache_file(fs, AUDIO_CACHE, song.fileId)
    if (await fs.exists(cachePath)) {
      if ((await fs.size(cachePath)) === song.size) {
        log.info(PlayText.precacheSong + song.songName + PlayText.precacheComplete)
        return
      }
      log.info(PlayText.precacheSong + song.songName + PlayText.precacheIncomplete)
      await fs.remove(cachePath)
    }
    log.info(PlayText.precacheStart + song.songName)
    const size = await size_of(song, drives)
    const url = await link_of(song, drives)
    await player.download({ size, url, absoluteCacheFile: cachePath, playPlatform: song.audioFrom })
  }
}
