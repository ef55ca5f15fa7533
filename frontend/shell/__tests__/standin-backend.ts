// A stand-in of the maker's back end on 127.0.0.1 for tests: envelopes, bearer checks,
// one-time refresh tokens, and a journal of every request it saw.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'

export interface JournalEntry {
  method: string
  path: string
  query: string
  headers: IncomingMessage['headers']
  body: string
}

export interface Answer {
  status?: number
  // An object is sent as JSON; a text or bytes as they are.
  body: unknown
  // Holds the answer back this many milliseconds.
  delayMs?: number
}

export type Route = (request: JournalEntry, backend: StandInBackend) => Answer | Promise<Answer>

export const envelope = (code: number, data: unknown = null, msg = code === 200 ? 'success' : 'failed'): Answer => ({
  body: { code, msg, data },
})

export class StandInBackend {
  readonly journal: JournalEntry[] = []
  readonly routes = new Map<string, Route>()
  // The one valid access token and the one unspent refresh token; each refresh rotates both.
  accessToken = 'access-0'
  refreshToken = 'refresh-0'
  rotations = 0
  // When set, every bearer counts as expired, also right after a refresh.
  alwaysExpired = false
  userInfo: Record<string, unknown> = { accountId: '1001', uuid: 'uuid-1001', username: 'Lin' }
  sosAnswer = { status: 'N', info: '' }
  // The replication credentials handed to a signed-in user (the stand-in peer's user).
  syncCredentials = { u: 'alice', p: 'secret-pw' }

  private m_server: Server | null = null
  private m_base = ''

  constructor() {
    this.routes.set('/sonrel/sys/refresh/token', (req) => {
      const { refresh_token } = JSON.parse(req.body || '{}')
      if (!refresh_token || refresh_token !== this.refreshToken) return envelope(401, null, `无效的刷新令牌 ${refresh_token}`)
      this.rotations += 1
      this.accessToken = `access-${this.rotations}`
      this.refreshToken = `refresh-${this.rotations}`
      return envelope(200, {
        token: this.accessToken,
        refresh_token: this.refreshToken,
        token_expire_time: 1000 + this.rotations,
        refresh_token_expire_time: 2000 + this.rotations,
      })
    })
    this.routes.set('/sonrel/sys/v2/user_info', (req) => this.authorized(req, () => envelope(200, this.userInfo)))
    this.routes.set('/sonrel/sys/sync_gateway/auth', (req) => this.authorized(req, () => envelope(200, this.syncCredentials)))
    this.routes.set('/sonrel/client/whoami', () => envelope(200))
    this.routes.set('/sonrel/sos', () => envelope(200, this.sosAnswer))
    this.routes.set('/auth/phone', () => ({
      body: `<a id="done" href="corvelin://authorized_sonrel?at=${this.accessToken}&rt=${this.refreshToken}&tet=1&rtet=2">ok</a>`,
    }))
  }

  // Answers 402 unless the bearer is the valid access token.
  authorized(req: JournalEntry, answer: () => Answer): Answer {
    if (this.alwaysExpired || req.headers.authorization !== `Bearer ${this.accessToken}`) return envelope(402, null, 'token expired')
    return answer()
  }

  get origin(): string {
    return this.m_base
  }

  get basicUrl(): string {
    return `${this.m_base}/sonrel`
  }

  requests(path: string): JournalEntry[] {
    return this.journal.filter((entry) => entry.path === path)
  }

  async start(): Promise<this> {
    this.m_server = createServer((req, res) => this.handle(req, res))
    await new Promise<void>((resolve) => this.m_server!.listen(0, '127.0.0.1', resolve))
    const { port } = this.m_server.address() as AddressInfo
    this.m_base = `http://127.0.0.1:${port}`
    return this
  }

  async stop(): Promise<void> {
    if (!this.m_server) return
    this.m_server.closeAllConnections()
    await new Promise<void>((resolve) => this.m_server!.close(() => resolve()))
    this.m_server = null
  }

  private handle(req: IncomingMessage, res: ServerResponse): void {
    const chunks: Buffer[] = []
    req.on('data', (chunk: Buffer) => chunks.push(chunk))
    req.on('end', async () => {
      const url = new URL(req.url ?? '/', 'http://127.0.0.1')
      const entry: JournalEntry = {
        method: req.method ?? '',
        path: url.pathname,
        query: url.search,
        headers: req.headers,
        body: Buffer.concat(chunks).toString('utf8'),
      }
      this.journal.push(entry)
      const route = this.routes.get(entry.path)
      const answer = route ? await route(entry, this) : { status: 404, body: 'not found' }
      if (answer.delayMs) await new Promise((resolve) => setTimeout(resolve, answer.delayMs))
      if (res.destroyed) return
      if (Buffer.isBuffer(answer.body)) {
        // Storage servers often send pictures as plain bytes.
        res.writeHead(answer.status ?? 200, { 'Content-Type': 'application/octet-stream' })
        res.end(answer.body)
        return
      }
      const text = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body)
      res.writeHead(answer.status ?? 200, {
        'Content-Type': typeof answer.body === 'string' ? 'text/html; charset=utf-8' : 'application/json',
      })
      res.end(text)
    })
  }
}
