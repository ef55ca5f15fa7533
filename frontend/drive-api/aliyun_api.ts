// `AliyunDriveApi` over the Aliyun Drive open platform: every operation is a POST with a JSON
// body, the bearer read afresh for each attempt, and at most three requests (a transport
// failure repeated after 1000 ms, an expired token renewed through the back end, the rate
// limit waited out).
import type { Logger } from '../host/log'
import {
  DriveError,
  FILE_GONE,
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
import type { AliyunDriveApi, AliyunFileDetails, AliyunFileList } from './types'

export const ALIYUN_PAGE_SIZE = 50
// A rate-limit wait beyond this is cut to it: the header is the server's, the wait ours.
export const ALIYUN_MAX_RATE_WAIT_MS = 60_000

export const AliyunPath = {
  list: '/adrive/v1.0/openFile/list',
  downloadUrl: '/adrive/v1.0/openFile/getDownloadUrl',
  get: '/adrive/v1.0/openFile/get',
  getByPath: '/adrive/v1.0/openFile/get_by_path',
  refreshSignedIn: '/aliyun/user/refresh/token',
  refreshGuest: '/aliyun/refresh/token',
} as const

type Operation = 'listFile' | 'getDownloadUrl' | 'openFile' | 'getByPath'

const TEXTS: Record<Operation, { exhausted: string; transport: string }> = {
  listFile: { exhausted: '无法获取阿里云文件列表', transport: '发送请求获取阿里云文件列表失败：' },
  getDownloadUrl: { exhausted: '无法获取阿里云文件下载地址', transport: '发送请求获取阿里云文件下载地址失败：' },
  openFile: { exhausted: '无法获取阿里云文件详情', transport: '发送请求获取阿里云文件详情失败：' },
  getByPath: { exhausted: '无法获取阿里云文件详情', transport: '发送请求获取阿里云文件详情失败：' },
}

// The header's text as a whole number of milliseconds; anything else counts as absent.
export function retry_after_ms(header: string | null): number | null {
  const text = header?.trim() ?? ''
  if (!/^\d{1,15}$/.test(text)) return null
  return Number.parseInt(text, 10)
}

export interface AliyunClientDeps {
  // The open-platform API host, without a trailing "/".
  apiHost: string
  tokens: DriveTokens
  log: Logger
  fetch?: FetchLike
  sleep?: Sleep
  // The time limit of one request (the outside-request limit unless given).
  timeLimitMs?: number
}

interface ErrorAnswer {
  code: unknown
  message?: unknown
}

export class AliyunDriveClient implements AliyunDriveApi {
  private readonly m_fetch: FetchLike
  private readonly m_sleep: Sleep

  constructor(private readonly m_deps: AliyunClientDeps) {
    this.m_fetch = m_deps.fetch ?? ((input, init) => globalThis.fetch(input, init))
    this.m_sleep = m_deps.sleep ?? real_sleep
  }

  async listFile(folderId: string, driveId: string, type: string, marker?: string): Promise<AliyunFileList> {
    const body: Record<string, unknown> = { drive_id: driveId, parent_file_id: folderId, type, limit: ALIYUN_PAGE_SIZE }
    if (marker) body.marker = marker
    return (await this.call('listFile', AliyunPath.list, body)) as unknown as AliyunFileList
  }

  async getDownloadUrl(fileId: string, driveId: string): Promise<string> {
    const answer = (await this.call('getDownloadUrl', AliyunPath.downloadUrl, { drive_id: driveId, file_id: fileId })) as {
      url?: unknown
    }
    if (typeof answer.url !== 'string' || !answer.url) throw new DriveError(UNKNOWN_FAILURE)
    return answer.url
  }

  openFile(fileId: string, driveId: string): Promise<AliyunFileDetails> {
    return this.details('openFile', AliyunPath.get, { drive_id: driveId, file_id: fileId })
  }

  getByPath(path: string, driveId: string): Promise<AliyunFileDetails> {
    return this.details('getByPath', AliyunPath.getByPath, { drive_id: driveId, file_path: path })
  }

  refreshAccessToken(): Promise<void> {
    return this.m_deps.tokens.refresh()
  }

  private async details(operation: Operation, path: string, body: object): Promise<AliyunFileDetails> {
    const answer = (await this.call(operation, path, body)) as AliyunFileDetails
    if (answer.trashed) throw new DriveError(FILE_GONE)
    return answer
  }

  // One operation: answers the JSON of an answer without `code`, or fails with the texts of
  // the operation.
  private async call(operation: Operation, path: string, body: object): Promise<Record<string, unknown>> {
    const { tokens, log, apiHost } = this.m_deps
    for (let count = 0; ; ) {
      if (count >= MAX_ATTEMPTS) throw new DriveError(TEXTS[operation].exhausted)
      const token = tokens.accessToken()
      let sent: Awaited<ReturnType<typeof fetch_text>>
      try {
        sent = await fetch_text(
          this.m_fetch,
          apiHost + path,
          {
            method: 'POST',
            headers: { Authorization: `Bearer ${token}`, 'Content-type': 'application/json' },
            body: JSON.stringify(body),
          },
          this.m_deps.timeLimitMs,
        )
      } catch (error) {
        count += 1
        await note_transport_failure(log, this.m_sleep, TEXTS[operation].transport, error, count, tokens.secrets())
        continue
      }
      const answer = parse_json(sent.text) as Record<string, unknown>
      if (!answer || typeof answer !== 'object') throw new DriveError(UNKNOWN_FAILURE)
      if (!('code' in answer)) return answer
      const { code, message } = answer as unknown as ErrorAnswer
      if (code === 'AccessTokenExpired') {
        count += 1
        await tokens.renewAfter(token)
        continue
      }
      if (code === 'TooManyRequests' && operation === 'listFile') {
        const header = sent.response.headers.get('x-retry-after')
        const waitMs = retry_after_ms(header)
        log.info(`触发限流，需等待【${waitMs ?? (header ?? '').slice(0, 32)}】毫秒后再执行`)
        if (waitMs === null) throw new DriveError('not found wait time')
        const waited = Math.min(waitMs + 1000, ALIYUN_MAX_RATE_WAIT_MS)
        await this.m_sleep(waited)
        log.info(`已等待【${waited}】毫秒，开始继续刮削`)
        count += 1
        continue
      }
      if (code === 'NotFound.File' || (code === 'ForbiddenFileInTheRecycleBin' && operation === 'getDownloadUrl')) {
        if (operation !== 'listFile') throw new DriveError(FILE_GONE)
      }
      throw new DriveError(typeof message === 'string' && message ? message : UNKNOWN_FAILURE)
    }
  }
}
