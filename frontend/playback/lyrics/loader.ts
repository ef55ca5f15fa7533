// Lyrics of a song: from the lyric cache, else from an .lrc file beside the song in its own
// source, else (for matched songs) from the outside catalogue. What is fetched is cached under
// the song's file id.
import { join_path, type FileSystem } from '../../host/fs'
import type { HttpClient, HttpRequestOptions } from '../../host/http'
import type { Logger } from '../../host/log'
import type { AudioRecord } from '../../library-db/records'
import type { DriveClients } from '../../drive-api/types'
import { CACHES, LYRIC_CACHE, cache_file } from '../playService'
import { lrcFormat, type LyricLine } from './lrc'
import { dropped } from '../../host/log'

export const LyricText = {
  noLyricFile: '未找到歌词文件',
  downloadFailed: '下载歌词失败，status=',
  failure: 'e:',
} as const

// A browser's headers: the Netdisk download servers refuse other clients.
export const BAIDU_LYRIC_HEADERS: Array<[string, string]> = [
  [
    'User-Agent',
    'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36',
  ],
  ['Referer', 'https://pan.baidu.com/'],
  ['Accept', '*/*'],
]

export interface LyricDeps {
  fs: FileSystem
  http: HttpClient
  log: Logger
  drives: () => DriveClients
  // The outside catalogue's lyric of a song by its catalogue id.
  catalogueLyric: (extId: string) => Promise<string>
}

function reason(error: unknown): string {
  if (error instanceof Error) return error.message
  return typeof error === 'string' ? error : (JSON.stringify(error) ?? String(error))
}

// The first of the encodings that decodes the bytes strictly; each failure is logged.
export function decode_lyric(bytes: Uint8Array, encodings: string[], log: Logger): string | undefined {
  for (const encoding of encodings) {
    try {
      return new TextDecoder(encoding, { fatal: true }).decode(bytes)
    } catch (error) {
      log.warn('使用 ' + encoding + ' 解码歌词失败: ' + reason(error))
    }
  }
  return undefined
}

async function download(
  deps: LyricDeps,
  url: string,
  encodings: string[],
  options?: HttpRequestOptions,
): Promise<string | undefined> {
  const answer = await deps.http.getBytes(url, options)
  if (answer.status < 200 || answer.status > 299) {
    deps.log.warn(LyricText.downloadFailed + answer.status)
    return undefined
  }
  return decode_lyric(answer.body, encodings, deps.log)
}

// Drops the cached lyric of a song, so that its next load asks its sources again: the song
// now names another catalogue song, whose lyric the cache does not hold.
export async function forget_lyric(fs: FileSystem, fileId: unknown): Promise<void> {
  const cacheFile = await cache_file(fs, LYRIC_CACHE, fileId)
  if (await fs.exists(cacheFile)) await fs.remove(cacheFile)
}

const lyric_name = (song: AudioRecord) => `${song.fileName}.lrc`

export class AliyunLyricFetcher {
  constructor(private readonly m_deps: LyricDeps) {}
  async fetchLyric(song: AudioRecord): Promise<string | undefined> {
    const api = this.m_deps.drives().aliyun()
    const driveId = song.driveId ?? ''
    const details = await api.getByPath(`${song.path}/${lyric_name(song)}`, driveId)
    if (!details) return undefined
    const url = await api.getDownloadUrl(details.file_id, driveId)
    return download(this.m_deps, url, ['utf-8', 'gbk'])
  }
}

export class LocalLyricFetcher {
  constructor(private readonly m_deps: LyricDeps) {}
  fetchLyric(song: AudioRecord): Promise<string> {
    return this.m_deps.fs.readTextFile(join_path(song.path, lyric_name(song)))
  }
}

export class BaiduLyricFetcher {
  constructor(private readonly m_deps: LyricDeps) {}
  async fetchLyric(song: AudioRecord): Promise<string | undefined> {
    const api = this.m_deps.drives().baidu()
    const found = await api.search(song.fileName, song.path)
    if (!found || found.length === 0) return undefined
    const entry = found.find((candidate) => candidate.server_filename === lyric_name(song))
    if (!entry) throw new Error(LyricText.noLyricFile)
    const url = await api.getDownloadUrl(String(entry.fs_id))
    return download(this.m_deps, url, ['utf-8', 'gbk', 'gb18030'], { headers: BAIDU_LYRIC_HEADERS })
  }
}

export class LyricFetcher {
  static async fetch(song: AudioRecord, deps: LyricDeps): Promise<string | undefined> {
    switch (song.audioFrom) {
      case 'ALIYUN_DRIVE':
        return new AliyunLyricFetcher(deps).fetchLyric(song)
      case 'LOCAL_FILE_SYSTEM':
        return new LocalLyricFetcher(deps).fetchLyric(song)
      case 'BAIDU_DRIVE':
        return new BaiduLyricFetcher(deps).fetchLyric(song)
      default:
        return undefined
    }
  }
}

export class LyricLoader {
  constructor(private readonly m_deps: LyricDeps) {}

  // Fails (with no reason) when no source has a lyric.
  async loadingLyric(song: AudioRecord): Promise<LyricLine[]> {
    const { fs, log } = this.m_deps
    const cacheFile = await cache_file(fs, LYRIC_CACHE, song.fileId)
    if (await fs.exists(cacheFile)) return lrcFormat(await fs.readTextFile(cacheFile), log)
    const folder = join_path(await fs.appLocalDataDir(), CACHES, LYRIC_CACHE)
    if (!(await fs.exists(folder))) await fs.mkdir(folder)

    const keep = (text: string) => {
      // A failed write is not reported: the lyric is fetched again next time.
      fs.writeTextFile(cacheFile, text).catch(dropped('写入歌词缓存失败：'))
      return lrcFormat(text, log)
    }
    try {
      const text = await LyricFetcher.fetch(song, this.m_deps)
      if (text) return keep(text)
    } catch (error) {
      log.info(LyricText.failure + reason(error))
    }
    if (!song.hasMetadata) throw undefined
    try {
      // An empty answer is not cached: the catalogue may have the lyric later.
      const text = song.extId ? await this.m_deps.catalogueLyric(song.extId) : ''
      if (text) return keep(text)
    } catch (error) {
      log.info(LyricText.failure + reason(error))
    }
    throw undefined
  }
}
