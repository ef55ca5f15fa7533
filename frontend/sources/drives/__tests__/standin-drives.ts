// Stand-ins of the two drives' open APIs on 127.0.0.1, with journals of the requests they saw,
// rotating tokens whose refresh goes through the stand-in back end, and faults a test queues
// (a dropped connection, a rate limit, an expired token). They answer cross-origin requests,
// so the built page in Chromium can reach them directly.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'
import { envelope, type StandInBackend } from '../../../shell/__tests__/standin-backend'

export interface DriveRequest {
  method: string
  path: string
  query: URLSearchParams
  rawQuery: string
  headers: IncomingMessage['headers']
  body: string
  // The access token the request carried.
  token: string
}

export type Fault =
  | { kind: 'drop' }
  | { kind: 'expired' }
  | { kind: 'rate'; retryAfter?: string }
  | { kind: 'errno'; errno: number }
  | { kind: 'delay'; ms: number }

interface Reply {
  status?: number
  headers?: Record<string, string>
  // Sent as it is.
  text: string
}

abstract class StandInDrive {
  readonly journal: DriveRequest[] = []
  // Consumed one per request, in order.
  readonly faults: Fault[] = []
  // Requests answered so far (a delayed one counts once its answer has gone).
  answered = 0
  // Every refresh answer the back end gave, in order (valid or not).
  refreshes = 0
  accessToken: string
  refreshToken: string
  private m_server: Server | null = null
  private m_origin = ''

  constructor(readonly label: string) {
    this.accessToken = `${label}-access-0`
    this.refreshToken = `${label}-refresh-0`
  }

  get origin(): string {
    return this.m_origin
  }

  // The stored access token stops being good; the refresh token stays unspent.
  expire(): void {
    this.accessToken = `${this.label}-access-gone`
  }

  requests(path?: string): DriveRequest[] {
    return path ? this.journal.filter((r) => r.path === path) : this.journal
  }

  // The tokens as the deep link or a stored auth key holds them.
  abstract auth(): Record<string, unknown>

  // Puts the refresh paths of this drive on the stand-in back end. A spent refresh token gets
  // an answer whose data carries `error`, as the platform's refusal does.
  serve_refresh(backend: StandInBackend, paths: string[]): void {
    for (const path of paths) {
      backend.routes.set(`/sonrel${path}`, (req) => {
        const { refresh_token } = JSON.parse(req.body || '{}')
        if (refresh_token !== this.refreshToken) return envelope(200, { error: 'invalid_grant' })
        this.refreshes += 1
        this.accessToken = `${this.label}-access-${this.refreshes}`
        this.refreshToken = `${this.label}-refresh-${this.refreshes}`
        return envelope(200, this.auth())
      })
    }
  }

  async start(): Promise<this> {
    this.m_server = createServer((req, res) => this.receive(req, res))
    await new Promise<void>((resolve) => this.m_server!.listen(0, '127.0.0.1', resolve))
    this.m_origin = `http://127.0.0.1:${(this.m_server.address() as AddressInfo).port}`
    return this
  }

  async stop(): Promise<void> {
    if (!this.m_server) return
    this.m_server.closeAllConnections()
    await new Promise<void>((resolve) => this.m_server!.close(() => resolve()))
    this.m_server = null
  }

  protected abstract token_of(req: IncomingMessage, query: URLSearchParams): string
  protected abstract answer(request: DriveRequest, fault: Fault | undefined): Reply | Promise<Reply>

  private receive(req: IncomingMessage, res: ServerResponse): void {
    const cors = {
      'Access-Control-Allow-Origin': '*',
      'Access-Control-Allow-Headers': 'authorization, content-type, user-agent',
      'Access-Control-Expose-Headers': 'x-retry-after',
    }
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors).end()
      return
    }
    const chunks: Buffer[] = []
    req.on('data', (chunk: Buffer) => chunks.push(chunk))
    req.on('end', async () => {
      const url = new URL(req.url ?? '/', 'http://127.0.0.1')
      const request: DriveRequest = {
        method: req.method ?? '',
        path: url.pathname,
        query: url.searchParams,
        rawQuery: url.search.slice(1),
        headers: req.headers,
        body: Buffer.concat(chunks).toString('utf8'),
        token: this.token_of(req, url.searchParams),
      }
      this.journal.push(request)
      const fault = this.faults.shift()
      if (fault?.kind === 'drop') {
        req.socket.destroy()
        return
      }
      if (fault?.kind === 'delay') await new Promise((resolve) => setTimeout(resolve, fault.ms))
      const reply = await this.answer(request, fault)
      if (res.destroyed) return
      res.writeHead(reply.status ?? 200, { 'Content-Type': 'application/json', ...cors, ...reply.headers })
      res.end(reply.text)
      this.answered += 1
    })
  }
}

// ---- Aliyun Drive ----

export interface AliyunItem {
  file_id: string
  name: string
  type: 'folder' | 'file'
  file_extension?: string
  size?: number
  drive_id: string
  parent_file_id: string
  trashed?: boolean
}

export class StandInAliyun extends StandInDrive {
  // Items by id; a folder's children are the items whose parent_file_id is its id.
  readonly items = new Map<string, AliyunItem>()
  // Folders whose every listing answers the first page and the same next marker, "again".
  readonly stuckMarkers = new Set<string>()

  constructor() {
    super('aliyun')
  }

  auth(): Record<string, unknown> {
    return { access_token: this.accessToken, refresh_token: this.refreshToken, expires_in: 7200 }
  }

  add(item: Omit<AliyunItem, 'type'> & { type?: AliyunItem['type'] }): AliyunItem {
    const full: AliyunItem = { type: 'file', ...item }
    this.items.set(full.file_id, full)
    return full
  }

  // A folder with `count` files named "<prefix>-NNN.mp3" under the parent.
  add_folder(driveId: string, parent: string, id: string, name: string, count = 0, prefix = name): void {
    this.add({ file_id: id, name, type: 'folder', drive_id: driveId, parent_file_id: parent })
    for (let n = 0; n < count; n += 1) {
      const file = `${prefix}-${String(n).padStart(3, '0')}`
      this.add({ file_id: `${id}-f${n}`, name: `${file}.mp3`, file_extension: 'mp3', size: 1000 + n, drive_id: driveId, parent_file_id: id })
    }
  }

  children(driveId: string, parent: string): AliyunItem[] {
    return [...this.items.values()].filter((i) => i.drive_id === driveId && i.parent_file_id === parent)
  }

  protected token_of(req: IncomingMessage): string {
    return (req.headers.authorization ?? '').replace(/^Bearer /, '')
  }

  protected answer(request: DriveRequest, fault: Fault | undefined): Reply {
    const json = (value: unknown, status = 200, headers?: Record<string, string>): Reply => ({
      status,
      headers,
      text: JSON.stringify(value),
    })
    if (fault?.kind === 'expired' || request.token !== this.accessToken) {
      return json({ code: 'AccessTokenExpired', message: 'access token expired' }, 401)
    }
    if (fault?.kind === 'rate') {
      const headers: Record<string, string> = fault.retryAfter === undefined ? {} : { 'x-retry-after': fault.retryAfter }
      return json({ code: 'TooManyRequests', message: 'too many requests' }, 429, headers)
    }
    const body = JSON.parse(request.body || '{}')
    switch (request.path) {
      case '/adrive/v1.0/openFile/list': {
        const all = this.children(body.drive_id, body.parent_file_id)
        if (all.length === 0 && body.parent_file_id !== 'root' && !this.items.has(body.parent_file_id)) {
          return json({ code: 'NotFound.ParentFileId', message: 'parent file not found' }, 404)
        }
        if (this.stuckMarkers.has(body.parent_file_id)) return json({ items: all.slice(0, body.limit), next_marker: 'again' })
        const from = body.marker ? Number(body.marker) : 0
        const page = all.slice(from, from + body.limit)
        const next = from + body.limit < all.length ? String(from + body.limit) : ''
        return json({ items: page, next_marker: next })
      }
      case '/adrive/v1.0/openFile/getDownloadUrl': {
        const item = this.items.get(body.file_id)
        if (!item) return json({ code: 'NotFound.File', message: 'not found' }, 404)
        if (item.trashed) return json({ code: 'ForbiddenFileInTheRecycleBin', message: 'in the recycle bin' }, 403)
        return json({ url: `${this.origin}/download/${item.file_id}?signature=abc`, expiration: '' })
      }
      case '/adrive/v1.0/openFile/get': {
        const item = this.items.get(body.file_id)
        return item ? json(item) : json({ code: 'NotFound.File', message: 'not found' }, 404)
      }
      case '/adrive/v1.0/openFile/get_by_path': {
        const names = String(body.file_path).split('/').filter(Boolean)
        let parent = 'root'
        let item: AliyunItem | undefined
        for (const name of names) {
          item = this.children(body.drive_id, parent).find((i) => i.name === name)
          if (!item) return json({ code: 'NotFound.File', message: 'not found' }, 404)
          parent = item.file_id
        }
        return item ? json(item) : json({ code: 'NotFound.File', message: 'not found' }, 404)
      }
    }
    return json({ code: 'NotFound', message: 'no such path' }, 404)
  }
}

// ---- Baidu Netdisk ----

export interface BaiduEntry {
  // Written into the JSON as a bare number, also beyond 2^53.
  fs_id: string
  path: string
  server_filename: string
  isdir: 0 | 1
  size: number
}

export class StandInBaidu extends StandInDrive {
  // Entries by full path.
  readonly entries = new Map<string, BaiduEntry>()
  private m_nextId = 1000
  // Entries a folder's listing shows after its own children (a folder listing itself, say).
  readonly alsoListed = new Map<string, BaiduEntry[]>()

  constructor() {
    super('baidu')
  }

  auth(): Record<string, unknown> {
    return { access_token: this.accessToken, refresh_token: this.refreshToken, expires_in: 2592000, scope: 'basic netdisk' }
  }

  add(path: string, options: { isdir?: boolean; size?: number; fs_id?: string } = {}): BaiduEntry {
    const entry: BaiduEntry = {
      fs_id: options.fs_id ?? String((this.m_nextId += 1)),
      path,
      server_filename: path.slice(path.lastIndexOf('/') + 1),
      isdir: options.isdir ? 1 : 0,
      size: options.size ?? 2000,
    }
    this.entries.set(path, entry)
    return entry
  }

  // A folder at `path` with `count` files "<name>-NNN.mp3".
  add_folder(path: string, count = 0): void {
    this.add(path, { isdir: true })
    const name = path.slice(path.lastIndexOf('/') + 1)
    for (let n = 0; n < count; n += 1) this.add(`${path}/${name}-${String(n).padStart(3, '0')}.mp3`, { size: 3000 + n })
  }

  children(dir: string): BaiduEntry[] {
    const prefix = dir === '/' ? '/' : `${dir}/`
    return [...this.entries.values()].filter((e) => e.path.startsWith(prefix) && !e.path.slice(prefix.length).includes('/'))
  }

  protected token_of(_req: IncomingMessage, query: URLSearchParams): string {
    return query.get('access_token') ?? ''
  }

  protected answer(request: DriveRequest, fault: Fault | undefined): Reply {
    const reply = (value: Record<string, unknown>): Reply => ({ text: netdisk_json(value) })
    if (fault?.kind === 'errno') return reply({ errno: fault.errno, request_id: 1 })
    if (fault?.kind === 'expired' || request.token !== this.accessToken) return reply({ errno: -6, request_id: 1 })
    const q = request.query
    if (request.path === '/rest/2.0/xpan/file' && q.get('method') === 'list') {
      const start = Number(q.get('start'))
      const dir = q.get('dir') ?? '/'
      const page = [...this.children(dir), ...(this.alsoListed.get(dir) ?? [])].slice(start, start + Number(q.get('limit')))
      return reply({ errno: 0, list: page, request_id: 1 })
    }
    if (request.path === '/rest/2.0/xpan/file' && q.get('method') === 'search') {
      const key = (q.get('key') ?? '').replace(/^\[|\]$/g, '')
      return reply({ errno: 0, list: this.children(q.get('dir') ?? '/').filter((e) => e.server_filename.includes(key)) })
    }
    if (request.path === '/rest/2.0/xpan/multimedia' && q.get('method') === 'filemetas') {
      const id = (q.get('fsids') ?? '').replace(/^\[|\]$/g, '')
      const entry = [...this.entries.values()].find((e) => e.fs_id === id)
      if (!entry) return reply({ errno: 42213, list: [] })
      const dlink = `${this.origin}/file/${entry.fs_id}?sign=s1&expires=8h`
      return reply({ errno: 0, list: [{ ...entry, dlink, filename: entry.server_filename }] })
    }
    return reply({ errno: 2 })
  }
}

// JSON with every fs_id written as a bare number, exactly as its text.
export function netdisk_json(value: unknown): string {
  return JSON.stringify(value, (key, v) => (key === 'fs_id' ? `@@${v}@@` : v)).replace(/"@@(-?\d+)@@"/g, '$1')
}
