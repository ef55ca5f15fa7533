// The native WebDAV probe and listing: the page cannot reach a WebDAV server itself.
//
// Native commands:
//   "ping_by_webdav" {auth: {url, username, password}} -> boolean
//     true when listing "/" at depth 0 gives at least one entry.
//   "list_file_by_webdav" {listFile: {path, auth: {url, username, password}}} -> [WebDAVEntry]
//     one folder at depth 1, in the server's order, the folder itself among the entries; hrefs
//     exactly as the server wrote them (percent-encoded). A listing the server refuses or that
//     fails on the way answers []; one given up for its limits (an answer past 32 MiB, or not
//     whole within 20 s) rejects with the reason.
// Credentials are sent only with a user name; an empty user name is still sent.
import { invoke } from './bridge'

export interface WebDAVAuth {
  url: string
  username?: string | null
  password?: string | null
}

export interface ListFileByWebDAV {
  path: string
  auth: WebDAVAuth
}

export interface WebDAVFile {
  href: string
  last_modified: string
  content_length: number
  content_type: string
  tag: string | null
}

export interface WebDAVFolder {
  href: string
  last_modified: string
  quota_used_bytes: number | null
  quota_available_bytes: number | null
  tag: string | null
}

export type WebDAVEntry = { File: WebDAVFile } | { Folder: WebDAVFolder }

export interface Webdav {
  ping(auth: WebDAVAuth): Promise<boolean>
  listFile(listFile: ListFileByWebDAV): Promise<WebDAVEntry[]>
}

type Invoke = <T>(command: string, args?: object) => Promise<T>

export function native_webdav(call: Invoke = invoke): Webdav {
  return {
    ping: (auth) => call<boolean>('ping_by_webdav', { auth }),
    listFile: (listFile) => call<WebDAVEntry[]>('list_file_by_webdav', { listFile }),
  }
}

// A server in memory: folders by the path a listing asks for, each with its entries as the
// server would write them. Unknown folders list as [], as a refused listing does.
export class MemoryWebdav implements Webdav {
  readonly folders = new Map<string, WebDAVEntry[]>()
  readonly calls: Array<{ command: string; args: unknown }> = []
  // The server addresses (with their user) that answer a ping.
  readonly reachable = new Set<string>()
  // Holds every listing back this long, to let tests overtake one.
  delayMs = 0
  // Makes every call fail outright, as a call without a server address does.
  failure: string | null = null

  async ping(auth: WebDAVAuth): Promise<boolean> {
    this.calls.push({ command: 'ping_by_webdav', args: { auth } })
    if (this.failure) throw this.failure
    return this.reachable.has(auth.url)
  }

  async listFile(listFile: ListFileByWebDAV): Promise<WebDAVEntry[]> {
    this.calls.push({ command: 'list_file_by_webdav', args: { listFile } })
    if (this.delayMs) await new Promise((resolve) => setTimeout(resolve, this.delayMs))
    if (this.failure) throw this.failure
    return structuredClone(this.folders.get(listFile.path) ?? [])
  }

  // Lists `path` with the given entries: names ending in "/" are folders.
  serve(path: string, hrefs: Array<string | { href: string; size: number }>): void {
    this.folders.set(
      path,
      hrefs.map((item) => {
        const href = typeof item === 'string' ? item : item.href
        const last_modified = '2024-01-01T00:00:00Z'
        if (href.endsWith('/'))
          return { Folder: { href, last_modified, quota_used_bytes: null, quota_available_bytes: null, tag: null } }
        const size = typeof item === 'string' ? 0 : item.size
        return { File: { href, last_modified, content_length: size, content_type: '', tag: null } }
      }),
    )
  }
}
