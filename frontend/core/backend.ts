// The client of the maker's back end: every call goes through `apiClient`, which adds the
// bearer token, unwraps the answer envelope and renews an expired access token once.
import { excerpt, type Logger } from '../host/log'
import type { AccountAuth } from './config'

export interface ApiEnvelope<T = unknown> {
  code: number
  msg: string
  data: T
}

export const ApiCode = {
  ok: 200,
  tokenExpired: 402,
} as const

export const REFRESH_PATH = '/sys/refresh/token'

export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>

export interface RequestOptions {
  // Named values: the query of a GET, the JSON body of a POST or DELETE.
  params?: Record<string, unknown>
  // Other fields (a requiresAuth flag and the like) are accepted and ignored.
  [other: string]: unknown
}

// Where the client reads and keeps the back end's tokens ("account.auth").
export interface AuthSource {
  get(): AccountAuth | null
  // Takes new tokens; memory changes at once, persisting may follow later.
  set(auth: AccountAuth): void
}

// The refresh answer's data.
export interface RefreshAnswer {
  token: string
  refresh_token: string
  token_expire_time: unknown
  refresh_token_expire_time: unknown
}

export function auth_from_refresh(data: RefreshAnswer): AccountAuth {
  return {
    token: data.token,
    refreshToken: data.refresh_token,
    tokenExpire: data.token_expire_time,
    refreshTokenExpire: data.refresh_token_expire_time,
  }
}

export function request_headers(auth: AccountAuth | null | undefined): Record<string, string> {
  const headers: Record<string, string> = { 'Content-type': 'application/json' }
  if (auth) headers.Authorization = `Bearer ${auth.token}`
  return headers
}

export function query_string(params: Record<string, unknown> | undefined): string {
  if (!params) return ''
  const pairs = Object.entries(params).map(
    ([name, value]) => `${encodeURIComponent(name)}=${encodeURIComponent(String(value))}`,
  )
  return pairs.length ? `?${pairs.join('&')}` : ''
}

// Sends one request and reads its body as an envelope; a body that is not JSON rejects with
// the parse error, whatever the HTTP status.
export async function send_envelope(fetch_fn: FetchLike, url: string, init: RequestInit): Promise<ApiEnvelope> {
  const response = await fetch_fn(url, init)
  const text = await response.text()
  return JSON.parse(text) as ApiEnvelope
}

export const TokenLog = {
  expired: '令牌过期，开始自动刷新令牌',
  refreshed: '刷新令牌成功：',
  refreshFailed: '刷新令牌失败：',
} as const

// A refusal of the refresh: the call rejects with no reason value.
export class RefreshRefused {
  constructor(readonly msg: string) {}
}

// Asks the back end for new tokens with the refresh token of `auth` (an empty body without
// one). Logs the outcome; never logs a token or anything of the answer's data. It takes no
// abort signal on purpose: the back end spends the refresh token as it answers, so an answer
// thrown away would leave the client holding a dead token.
export async function request_refresh(
  fetch_fn: FetchLike,
  basicUrl: string,
  auth: AccountAuth | null,
  log: Logger,
): Promise<AccountAuth> {
  log.info(TokenLog.expired)
  const body = auth ? { refresh_token: auth.refreshToken } : {}
  let envelope: ApiEnvelope
  try {
    envelope = await send_envelope(fetch_fn, basicUrl + REFRESH_PATH, {
      method: 'POST',
      headers: request_headers(auth),
      body: JSON.stringify(body),
    })
  } catch (error) {
    log.info(TokenLog.refreshFailed + excerpt(error instanceof Error ? error.message : String(error)))
    throw error
  }
  // A success without the new tokens renews nothing: it counts as a refusal.
  const data = envelope.code === ApiCode.ok ? (envelope.data as Partial<RefreshAnswer> | null) : null
  if (!data || typeof data !== 'object' || typeof data.token !== 'string' || typeof data.refresh_token !== 'string') {
    log.info(TokenLog.refreshFailed + excerpt(redact(String(envelope.msg ?? ''), auth)))
    throw new RefreshRefused(envelope.msg)
  }
  log.info(TokenLog.refreshed)
  return auth_from_refresh(data as RefreshAnswer)
}

// Outside texts that go into a log line lose any token they might echo.
export function redact(text: string, auth: AccountAuth | null | undefined): string {
  let out = text
  for (const secret of [auth?.token, auth?.refreshToken]) {
    if (secret) out = out.split(secret).join('***')
  }
  return out
}

type Method = 'GET' | 'POST' | 'DELETE'

export interface ApiClientDeps {
  auth: AuthSource
  log: Logger
  fetch?: FetchLike
}

export class ApiClient {
  private readonly m_fetch: FetchLike
  // The refresh in flight, shared by every call that meets an expired token meanwhile: a
  // refresh token is spent by its first use, so a second refresh with it would be refused.
  private m_refresh: Promise<void> | null = null

  constructor(
    readonly basicUrl: string,
    private readonly m_deps: ApiClientDeps,
  ) {
    this.m_fetch = m_deps.fetch ?? ((input, init) => globalThis.fetch(input, init))
  }

  get<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
    return this.call<T>('GET', path, options)
  }

  post<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
    return this.call<T>('POST', path, options)
  }

  delete<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
    return this.call<T>('DELETE', path, options)
  }

  // Resolves with the envelope's data; rejects with the envelope's msg, with the transport or
  // parse error, or with no reason when the token could not be renewed. An expired token is
  // renewed and the call repeated once; a second expiry rejects with its msg.
  private async call<T>(method: Method, path: string, options: RequestOptions): Promise<T> {
    let envelope = await this.send(method, path, options)
    if (envelope.code === ApiCode.tokenExpired) {
      await this.renew(envelope.sentAuth)
      envelope = await this.send(method, path, options)
    }
    if (envelope.code === ApiCode.ok) return envelope.data as T
    throw envelope.msg
  }

  private async send(method: Method, path: string, options: RequestOptions) {
    const auth = this.m_deps.auth.get()
    const init: RequestInit = { method, headers: request_headers(auth) }
    let url = this.basicUrl + path
    if (method === 'GET') url += query_string(options.params)
    else if (options.params) init.body = JSON.stringify(options.params)
    const envelope = await send_envelope(this.m_fetch, url, init)
    return { ...envelope, sentAuth: auth }
  }

  private async renew(sentAuth: AccountAuth | null): Promise<void> {
    const current = this.m_deps.auth.get()
    // Tokens renewed since this request went out: repeating is enough.
    if ((current?.token ?? null) !== (sentAuth?.token ?? null)) return
    if (!this.m_refresh) {
      this.m_refresh = this.refresh(current).finally(() => {
        this.m_refresh = null
      })
    }
    try {
      await this.m_refresh
    } catch (error) {
      if (error instanceof RefreshRefused) throw undefined
      throw error
    }
  }

  private async refresh(auth: AccountAuth | null): Promise<void> {
    const renewed = await request_refresh(this.m_fetch, this.basicUrl, auth, this.m_deps.log)
    // A logout or another login while the refresh was out: those tokens are not ours to set.
    if (this.m_deps.auth.get()?.refreshToken !== auth?.refreshToken) return
    this.m_deps.auth.set(renewed)
  }
}
