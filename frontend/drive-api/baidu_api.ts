// `BaiduDriveApi` over the Netdisk open API ("xpan"): every operation is a GET whose query
// carries the access token (read afresh for each attempt), at most three requests (a transport
// failure repeated after 1000 ms, an expired token renewed through the back end).
import type { Logger } from '../host/log'
import {
  DriveError,
  MAX_ATTEMPTS,
  UNKNOWN_FAILURE,
  fetch_text,
  note_transport_failure,
  parse_json,
  real_sleep,
  type DriveTokens,
  type FetchLike,
  type Sleep,
} from './drive_http'
import type { BaiduDriveApi, BaiduFileEntry } from './types'

export const BAIDU_PAGE_SIZE = 100

export const BaiduPath = {
  file: '/rest/2.0/xpan/file',
  multimedia: '/rest/2.0/xpan/multimedia',
  refreshSignedIn: '/baidu/user/refresh/token',
  refreshGuest: '/baidu/refresh/token',
} as const

// Netdisk error numbers that mean the access token is no longer good.
export const BAIDU_TOKEN_ERRNOS: readonly number[] = [31045, -6]

type Operation = 'listFile' | 'getDownloadUrl' | 'openFile' | 'search'

const TEXTS: Record<Operation, { exhausted: string; transport: string }> = {
  listFile: { exhausted: '无法获取百度网盘文件列表', transport: '发送请求获取百度文件列表失败：' },
  getDownloadUrl: { exhausted: '无法获取百度文件下载地址', transport: '发送请求获取文件下载地址失败：' },
  openFile: { exhausted: '无法获取百度文件下载地址', transport: '发送请求获取文件下载地址失败：' },
  search: { exhausted: '无法获取百度文件', transport: '发送请求获取文件下载地址失败：' },
}

// Netdisk file ids outgrow the doubles of JSON.parse, so every "fs_id" number is read as its
// decimal text. Inside a JSON string every quote is escaped, so an unescaped "fs_id" followed
// by a colon is always the key.
export function parse_netdisk_json(text: string): unknown {
  return JSON.parse(text.replace(/(?<!\\)"fs_id"(\s*):(\s*)(-?\d+)(?=\s*[,}\]])/g, '"fs_id"$1:$2"$3"'))
}

// The form a record keeps: the number while it is exact, else the decimal text.
export function fs_id_value(fsId: string | number): string | number {
  const text = String(fsId)
  const number = Number(text)
  return /^-?\d+$/.test(text) && Number.isSafeInteger(number) ? number : text
}

function fs_id_text(fsId: string | number): string {
  if (typeof fsId === 'number' && !Number.isSafeInteger(fsId)) throw new DriveError(`无效的百度文件编号：${fsId}`)
  return String(fsId)
}

// The query percent-encoded: the form encoding writes a space as "+", which the Netdisk API
// keeps as a "+" (a folder "A B" would be asked for as "A+B"). A "+" of the text itself is
// already "%2B" there, so every "+" left stands for a space.
export function query_text(pairs: string[][]): string {
  return new URLSearchParams(pairs).toString().replace(/\+/g, '%20')
}

export interface BaiduClientDeps {
  apiHost: string
  // The User-Agent the xpan API expects of its clients.
  userAgent: string
  tokens: DriveTokens
  log: Logger
  fetch?: FetchLike
  sleep?: Sleep
  // The time limit of one request (the outside-request limit unless given).
  timeLimitMs?: number
}

interface NetdiskAnswer {
  errno?: unknown
  list?: BaiduFileEntry[]
}

export class BaiduDriveClient implements BaiduDriveApi {
  private readonly m_fetch: FetchLike
  private readonly m_sleep: Sleep

  constructor(private readonly m_deps: BaiduClientDeps) {
    this.m_fetch = m_deps.fetch ?? ((input, init) => globalThis.fetch(input, init))
    this.m_sleep = m_deps.sleep ?? real_sleep
  }

  async listFile(folderPath: string, start: number, limit: number): Promise<BaiduFileEntry[]> {
    const answer = await this.call('listFile', BaiduPath.file, (token) => [
      ['method', 'list'],
      ['access_token', token],
      ['dir', folderPath],
      ['start', String(start)],
      ['limit', String(limit)],
    ])
    return answer.list as BaiduFileEntry[]
  }

  async getDownloadUrl(fsId: string | number): Promise<string> {
    const { answer, token } = await this.metas('getDownloadUrl', fsId)
    const dlink = answer.list?.[0]?.dlink
    if (typeof dlink !== 'string' || !dlink) throw new DriveError(TEXTS.getDownloadUrl.exhausted)
    return `${dlink}&access_token=${encodeURIComponent(token)}`
  }

  async openFile(fsId: string | number): Promise<BaiduFileEntry> {
    const { answer } = await this.metas('openFile', fsId)
    const entry = answer.list?.[0]
    if (!entry) throw new DriveError(TEXTS.openFile.exhausted)
    return entry
  }

  async search(text: string, folderPath: string): Promise<BaiduFileEntry[]> {
    const answer = await this.call('search', BaiduPath.file, (token) => [
      ['method', 'search'],
      ['access_token', token],
      ['key', `[${text}]`],
      ['dir', folderPath],
    ])
    return answer.list as BaiduFileEntry[]
  }

  refreshAccessToken(): Promise<void> {
    return this.m_deps.tokens.refresh()
  }

  private async metas(operation: 'getDownloadUrl' | 'openFile', fsId: string | number) {
    const id = fs_id_text(fsId)
    let used = ''
    const answer = await this.call(operation, BaiduPath.multimedia, (token) => {
      used = token
      return [
        ['method', 'filemetas'],
        ['access_token', token],
        ['fsids', `[${id}]`],
        ['dlink', '1'],
      ]
    })
    return { answer, token: used }
  }

  // One operation: answers the JSON of an answer with errno 0, or fails with the texts of the
  // operation or the bare error number.
  private async call(operation: Operation, path: string, query: (token: string) => string[][]): Promise<NetdiskAnswer> {
    const { tokens, log, apiHost, userAgent } = this.m_deps
    for (let count = 0; ; ) {
      if (count >= MAX_ATTEMPTS) throw new DriveError(TEXTS[operation].exhausted)
      const token = tokens.accessToken()
      const url = `${apiHost}${path}?${query_text(query(token))}`
      let text: string
      try {
        ;({ text } = await fetch_text(this.m_fetch, url, { method: 'GET', headers: { 'User-Agent': userAgent } }, this.m_deps.timeLimitMs))
      } catch (error) {
        count += 1
        await note_transport_failure(log, this.m_sleep, TEXTS[operation].transport, error, count, tokens.secrets())
        continue
      }
      const answer = parse_json(text, parse_netdisk_json) as NetdiskAnswer
      const errno = answer && typeof answer === 'object' ? answer.errno : undefined
      if (errno === 0) return answer
      const tokenErrnos = operation === 'search' ? [31045] : BAIDU_TOKEN_ERRNOS
      if (typeof errno === 'number' && tokenErrnos.includes(errno)) {
        count += 1
        await tokens.renewAfter(token)
        continue
      }
      if (typeof errno === 'number') throw new DriveError(String(errno), errno)
      throw new DriveError(UNKNOWN_FAILURE)
    }
  }
}
