// What both drive clients share: the failure type, the attempt budget, the wait before a
// repeat, the refresh of a drive's tokens through the back end (one at a time per drive) and
// the cleaning of texts that go into the log.
import { excerpt, type Logger } from '../host/log'
import type { FetchLike, RequestOptions } from '../core/backend'
import { OUTSIDE_TIME_LIMIT_MS, within } from '../core/outside'

export type { FetchLike }

// An operation makes at most this many requests.
export const MAX_ATTEMPTS = 3
// The pause before a request that met a transport failure is repeated.
export const TRANSPORT_RETRY_MS = 1000
export const UNKNOWN_FAILURE = '未知异常'
export const FILE_GONE = '当前音频已失效，请检测云盘文件状态或者顶部刷新媒体库'

// The failure of a drive operation: `message` is the text callers may show. A Netdisk error
// number travels in `errno` too (its text is the bare number).
export class DriveError extends Error {
  constructor(
    message: string,
    readonly errno?: number,
  ) {
    super(message)
    this.name = 'DriveError'
  }
}

export type Sleep = (ms: number) => Promise<void>
export const real_sleep: Sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// The tokens of one drive as its auth key holds them.
export interface DriveAuth {
  access_token: string
  refresh_token: string
  [key: string]: unknown
}

// The back end as the drive clients use it (`apiClient` in the program).
export interface BackendPoster {
  post<T = unknown>(path: string, options?: RequestOptions): Promise<T>
}

export interface DriveTokenDeps {
  // "aliyun" or "baidu": the word in the log line of a refresh.
  label: string
  // The auth key, read at the moment of the call.
  read(): DriveAuth | null
  // Stores a new auth key; resolves once the store has taken it.
  write(auth: DriveAuth): Promise<void>
  // True while the user is signed in to the back end ("account.auth" is set).
  signedIn(): boolean
  paths: { signedIn: string; guest: string }
  backend: BackendPoster
  log: Logger
}

// The tokens of one drive, shared by every client of that drive: a refresh token is spent by
// its first use, so callers that meet an expired token together wait on one refresh instead
// of each sending its own (the later ones would be refused, or store a dead token).
export class DriveTokens {
  private m_refresh: Promise<void> | null = null

  constructor(private readonly m_deps: DriveTokenDeps) {}

  current(): DriveAuth | null {
    return this.m_deps.read()
  }

  accessToken(): string {
    return this.current()?.access_token ?? ''
  }

  // Texts that must never reach the log: the tokens now stored.
  secrets(): string[] {
    const auth = this.current()
    return [auth?.access_token, auth?.refresh_token].filter((s): s is string => typeof s === 'string' && s !== '')
  }

  // Renews the tokens after a request sent with `sentToken` was told it had expired. When the
  // tokens changed since (another caller renewed them), repeating is enough.
  async renewAfter(sentToken: string): Promise<void> {
    if (this.accessToken() !== sentToken && this.m_refresh === null) return
    await this.refresh()
  }

  // Joins the refresh in flight or starts one.
  refresh(): Promise<void> {
    this.m_refresh ??= this.send_refresh().finally(() => {
      this.m_refresh = null
    })
    return this.m_refresh
  }

  private async send_refresh(): Promise<void> {
    const { label, paths, backend, log } = this.m_deps
    const auth = this.current()
    const path = this.m_deps.signedIn() ? paths.signedIn : paths.guest
    let data: unknown
    try {
      data = await backend.post(path, { params: { refresh_token: auth?.refresh_token } })
    } catch (reason) {
      throw new DriveError(reason_text(reason))
    }
    // Nothing follows the text: the answer carries the new tokens.
    log.info(`刷新${label} token:`)
    if (!data || typeof data !== 'object' || 'error' in data) {
      const error = data && typeof data === 'object' ? (data as { error?: unknown }).error : data
      log.info('发生异常:' + clean_log_text(JSON.stringify(error) ?? '', this.secrets()))
      throw new DriveError(UNKNOWN_FAILURE)
    }
    // Unlinked while the refresh was out: those tokens are not ours to bring back.
    if (this.current()?.refresh_token !== auth?.refresh_token) return
    await this.m_deps.write(data as DriveAuth)
  }
}

// The reason of a failed back-end call as a text: its msg, an error's message, or the
// unknown-failure text when the call gave none (a refused refresh of the back end's own token).
export function reason_text(reason: unknown): string {
  if (typeof reason === 'string' && reason) return reason
  if (reason instanceof Error && reason.message) return reason.message
  return UNKNOWN_FAILURE
}

// A text on its way into the log: addresses lose their query (Netdisk tokens ride there), any of
// the given secrets is masked, and a long text is cut to an excerpt.
export function clean_log_text(text: string, secrets: readonly string[] = []): string {
  let out = text.replace(/(\b[a-z][a-z0-9+.-]*:\/\/[^\s?#"'<>]*)\?[^\s#"'<>]*/gi, '$1?…')
  for (const secret of secrets) if (secret) out = out.split(secret).join('***')
  return excerpt(out)
}

export function error_text(error: unknown, secrets: readonly string[] = []): string {
  const text =
    error instanceof DriveError ? error.message : error instanceof Error ? `${error.name}: ${error.message}` : String(error)
  const cause = error instanceof Error && error.cause instanceof Error ? ` (${error.cause.message})` : ''
  return clean_log_text(text + cause, secrets)
}

// The pause after a transport failure, with its log line.
export async function note_transport_failure(
  log: Logger,
  sleep: Sleep,
  prefix: string,
  error: unknown,
  count: number,
  secrets: readonly string[],
): Promise<void> {
  log.info(`${prefix}${error_text(error, secrets)}, 开始第【${count}】次重试`)
  await sleep(TRANSPORT_RETRY_MS)
}

// Sends a request and reads its whole body within `limitMs` (the same limit as every outside
// request of a scan), so that a drive that never answers holds no caller for good; a failure of
// either, running out of time included, is a transport failure.
export async function fetch_text(
  fetch_fn: FetchLike,
  url: string,
  init: RequestInit,
  limitMs: number = OUTSIDE_TIME_LIMIT_MS,
): Promise<{ response: Response; text: string }> {
  return within(limitMs, '云盘请求', async (signal) => {
    const response = await fetch_fn(url, { ...init, signal })
    const text = await response.text()
    return { response, text }
  })
}

// The failure of an answer that is not JSON, as its parse error.
export function parse_json(text: string, parse: (text: string) => unknown = JSON.parse): unknown {
  try {
    return parse(text)
  } catch (error) {
    throw new DriveError(error instanceof Error ? error.message : String(error))
  }
}
