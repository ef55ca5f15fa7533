// `ScrapeClient`: the outside music catalogue's song search and lyrics.
//
// A search is tried up to six times. Before the second attempt the client waits a random
// 1000 to 2000 ms, before each later one 2000 ms (min(r × 1000 × 2^i, 2000) for i = 0..4, r
// uniform in [1, 2)); after the sixth failure it fails with the error seen most often (the later
// one on a tie). Clock, random numbers and UUIDs are injectable so tests need not wait.
import { v1 as uuidv1 } from 'uuid'
import { excerpt, type Logger } from '../../host/log'
import { default_fetch, OUTSIDE_TIME_LIMIT_MS, within, type FetchLike } from '../../core/outside'
import { MATCH_THRESHOLD, SimilarityBase } from './similarity'
import { MetadataFrom, type CatalogueApi, type MetadataCandidate, type MetadataQuery } from './types'

export const SEARCH_PATH = '/cgi-bin/musicu.fcg'
export const LYRIC_PATH = '/lyric/fcgi-bin/fcg_query_lyric_new.fcg'
export const SEARCH_MODULE = 'music.search.SearchCgiService'
export const SEARCH_METHOD = 'DoSearchForQQMusicDesktop'
const SEARCH_KEY = `${SEARCH_MODULE}.${SEARCH_METHOD}`
export const DEVICE_ID = '9b27e4c0d18f5a63e2b07c94d5a18f3e6c20b7d1'
export const SEARCH_USER_AGENT = 'QQ%E9%9F%B3%E4%B9%90/73222 CFNetwork/1406.0.3 Darwin/22.4.0'
export const LYRIC_USER_AGENT = 'QQ%E9%9F%B3%E4%B9%90/73222 CFNetwork/1406.0.2 Darwin/22.4.0'
export const SEARCH_ATTEMPTS = 6

export const CatalogueError = {
  noSongs: 'fetch not any songs',
  noMatch: 'not scraping any song',
  noLyric: 'not found lyric',
  noSinger: 'song without singer',
} as const

export interface CatalogueHosts {
  // Base address of the unified request endpoint (scheme and host).
  request: string
  // Base address of the lyric endpoint (scheme and host).
  lyric: string
  // The web site's bare host name: pictures and referers are built on it.
  web: string
}

export interface ScrapeClientDeps {
  hosts: () => CatalogueHosts
  log: Logger
  fetch?: FetchLike
  sleep?: (ms: number) => Promise<void>
  random?: () => number
  uuid?: () => string
  timeLimitMs?: number
}

// One song of the catalogue's list.
export interface CatalogueSong {
  mid: string
  name: string
  interval: number
  index_album: number
  time_public: string
  album: { mid: string; name: string }
  singer?: Array<{ mid: string; name: string }>
}

interface SearchAttempt {
  songs: CatalogueSong[] | null
  // The answer's data member, for the retry log.
  data: unknown
}

function message_of(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

export class ScrapeClient extends SimilarityBase implements CatalogueApi {
  // The cookie sent with lyric requests; nothing sets it but `setQQCookie`.
  private mQQCookie = ''
  private readonly m_fetch: FetchLike
  private readonly m_sleep: (ms: number) => Promise<void>
  private readonly m_random: () => number
  private readonly m_uuid: () => string
  private readonly m_limitMs: number

  constructor(private readonly m_deps: ScrapeClientDeps) {
    super()
    this.m_fetch = m_deps.fetch ?? default_fetch()
    this.m_sleep = m_deps.sleep ?? ((ms) => new Promise((resolve) => setTimeout(resolve, ms)))
    this.m_random = m_deps.random ?? Math.random
    this.m_uuid = m_deps.uuid ?? (() => uuidv1())
    this.m_limitMs = m_deps.timeLimitMs ?? OUTSIDE_TIME_LIMIT_MS
  }

  setQQCookie(cookie: string): void {
    this.mQQCookie = cookie
  }

  getCookie(): string {
    return this.mQQCookie
  }

  async search(keyword: string): Promise<MetadataCandidate[]> {
    const songs = await this.searchSongs(keyword, 8)
    return songs.map((song) => this.candidate(song))
  }

  async scraping(query: MetadataQuery): Promise<MetadataCandidate> {
    const keyword = query.artist ? `${query.songName} ${query.artist}` : query.songName
    let retries = 0
    const songs = await this.searchSongs(keyword, 5, (data) => {
      retries += 1
      this.m_deps.log.info(`开始第${retries}次重试,keyword: ${keyword},result: ${excerpt(JSON.stringify(data) ?? 'undefined')}`)
    })
    for (const song of songs) {
      const score = this.normalizedSimilarity(query.songName, song.name)
      this.m_deps.log.info(`相似度：${score}, 音频名字：${query.songName}, 音频信息：${song.name}`)
      if (score < MATCH_THRESHOLD) continue
      return this.candidate(song)
    }
    throw new Error(CatalogueError.noMatch)
  }

  async fetchLyric(songId: string): Promise<string> {
    const hosts = this.m_deps.hosts()
    const query =
      'g_tk=5381&format=json&inCharset=utf-8&outCharset=utf-8&notice=0&platform=h5&needNewCode=1&ct=121&cv=0&songmid=' +
      encodeURIComponent(songId)
    const text = await within(this.m_limitMs, '歌词请求', async (signal) => {
      const response = await this.m_fetch(`${hosts.lyric}${LYRIC_PATH}?${query}`, {
        method: 'GET',
        headers: {
          'User-Agent': LYRIC_USER_AGENT,
          Accept: '*/*',
          'Accept-Language': 'zh-CN,zh-Hans;q=0.9',
          Referer: `http://${hosts.web}`,
          'Content-Type': 'application/json; charset=UTF-8',
          Cookie: this.mQQCookie,
        },
        signal,
      })
      return response.text()
    })
    const answer = JSON.parse(text) as { lyric?: unknown } | null
    const lyric = answer?.lyric
    if (typeof lyric !== 'string' || lyric === '') throw new Error(CatalogueError.noLyric)
    const bytes = Uint8Array.from(atob(lyric), (ch) => ch.charCodeAt(0))
    return new TextDecoder('utf-8').decode(bytes)
  }

  // The song list of a search of `perPage` results, with the retries described above.
  private async searchSongs(
    keyword: string,
    perPage: number,
    onEmpty?: (data: unknown) => void,
  ): Promise<CatalogueSong[]> {
    const failures: string[] = []
    for (let attempt = 0; attempt < SEARCH_ATTEMPTS; attempt++) {
      if (attempt > 0) await this.m_sleep(this.wait_before(attempt))
      try {
        const found = await this.search_once(keyword, perPage)
        if (found.songs && found.songs.length > 0) return found.songs
        onEmpty?.(found.data)
        failures.push(CatalogueError.noSongs)
      } catch (error) {
        failures.push(message_of(error))
      }
    }
    throw new Error(most_frequent(failures))
  }

  // The wait before attempt number `attempt` (1 for the second attempt).
  private wait_before(attempt: number): number {
    const r = 1 + this.m_random()
    return Math.min(Math.round(r * 1000 * 2 ** (attempt - 1)), 2000)
  }

  private async search_once(keyword: string, perPage: number): Promise<SearchAttempt> {
    const hosts = this.m_deps.hosts()
    const body = {
      comm: {
        wid: '',
        tmeAppID: 'qqmusic',
        authst: '',
        uid: '',
        gray: '0',
        OpenUDID: DEVICE_ID,
        ct: '6',
        patch: '2',
        psrf_qqopenid: '',
        sid: '',
        psrf_access_token_expiresAt: '',
        cv: '80600',
        gzip: '0',
        qq: '',
        nettype: '2',
        psrf_qqunionid: '',
        psrf_qqaccess_token: '',
        tmeLoginType: '2',
      },
      [SEARCH_KEY]: {
        module: SEARCH_MODULE,
        method: SEARCH_METHOD,
        param: {
          num_per_page: perPage,
          page_num: 1,
          remoteplace: 'txt.mac.search',
          search_type: 0,
          query: keyword,
          grp: 1,
          searchid: this.m_uuid(),
          nqc_flag: 0,
        },
      },
    }
    const text = await within(this.m_limitMs, '曲库搜索', async (signal) => {
      const response = await this.m_fetch(hosts.request + SEARCH_PATH, {
        method: 'POST',
        headers: {
          referer: `https://${hosts.web}/portal/profile.html`,
          'Content-Type': 'json/application;charset=utf-8',
          'user-agent': SEARCH_USER_AGENT,
        },
        body: JSON.stringify(body),
        signal,
      })
      return response.text()
    })
    const answer = JSON.parse(text) as Record<string, { data?: { body?: { song?: { list?: unknown } } } } | undefined>
    const data = answer?.[SEARCH_KEY]?.data
    const list = data?.body?.song?.list
    return { songs: Array.isArray(list) ? (list as CatalogueSong[]) : null, data }
  }

  private candidate(song: CatalogueSong): MetadataCandidate {
    const web = this.m_deps.hosts().web
    const singers = song.singer ?? []
    if (singers.length === 0) throw new Error(CatalogueError.noSinger)
    const artists = singers.map((singer) => ({
      artistName: singer.name,
      artistId: singer.mid,
      artistImg: `http://${web}/music/photo_new/T001R500x500M000${encodeURIComponent(singer.mid)}.jpg`,
    }))
    return {
      songId: song.mid,
      songName: song.name,
      album: {
        albumId: song.album.mid,
        albumName: song.album.name,
        albumImg: `http://${web}/music/photo_new/T002R500x500M000${encodeURIComponent(song.album.mid)}.jpg`,
        albumRelease: song.time_public,
        artistId: artists[0].artistId,
        artistName: artists[0].artistName,
      },
      artists,
      duration: song.interval,
      indexAlbum: song.index_album,
      extId: song.mid,
      metadataFrom: MetadataFrom.other,
    }
  }
}

// The most frequent text of the list; of equally frequent ones, the one seen last.
function most_frequent(texts: string[]): string {
  const counts = new Map<string, number>()
  let best = texts[0]
  let bestCount = 0
  texts.forEach((text) => {
    const count = (counts.get(text) ?? 0) + 1
    counts.set(text, count)
    if (count >= bestCount) {
      best = text
      bestCount = count
    }
  })
  return best
}
