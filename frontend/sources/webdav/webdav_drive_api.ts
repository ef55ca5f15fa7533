// `WebdavDriveApi`: lists the folders of the stored WebDAV server through the native listing.
//
// Every entry carries two forms of its href:
//   href     what ids and shown paths are made of: with a base path, the server's href
//            percent-decoded (escapes of reserved characters kept) with "/" + base removed;
//            without one, the server's href as it came.
//   rawHref  what the next listing of that folder asks for: the server's href as it came,
//            with the base path's segments removed. Sending a decoded href back would make a
//            folder named "50%41" a request for "50A".
// Absolute-URI hrefs are cut to their path first. Decoding is lenient: a "%" that does not
// start a valid escape stays as it is.
import type { Webdav, WebDAVEntry, WebDAVFile, WebDAVFolder } from '../../host/webdav'
import type { WebdavDriveAuth } from '../../core/config'
import { OUTSIDE_TIME_LIMIT_MS, within } from '../../core/outside'

export type WebdavListEntry = (Partial<WebDAVFile> & Partial<WebDAVFolder>) & {
  href: string
  rawHref: string
  isdir: boolean
}

// One chosen folder: `fileId` its shown name, `path` its href, `rawPath` the form to list it
// by (absent in selections stored before it was kept: `path` is used then).
export interface WebdavSelectedFolder {
  fileId: string
  path: string
  rawPath?: string
}

export const NO_CONNECTION = '未配置WebDAV连接'

const ESCAPES = /(?:%[0-9A-Fa-f]{2})+/g

// Percent-decodes every run of valid escapes; a run that is not valid UTF-8, and a "%" that
// starts no escape, stay as they are. With `keepReserved` the escapes of ; / ? : @ & = + $ , #
// stay encoded.
export function decode_lenient(text: string, keepReserved = false): string {
  const decode = keepReserved ? decodeURI : decodeURIComponent
  return text.replace(ESCAPES, (run) => {
    try {
      return decode(run)
    } catch {
      return run
    }
  })
}

// The path of an href that a server wrote as an absolute URI.
export function href_path(href: string): string {
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(href)) return href
  try {
    return new URL(href).pathname
  } catch {
    return href
  }
}

function segments(base: string): string[] {
  return base.split('/').filter((s) => s !== '')
}

// The raw href without the base path's segments in front (compared decoded).
export function strip_raw_base(raw: string, base: string): string {
  const wanted = segments(base)
  if (wanted.length === 0) return raw
  const parts = raw.split('/')
  if (parts[0] !== '') return raw
  const front = parts.slice(1, 1 + wanted.length)
  if (front.length < wanted.length || front.some((part, i) => decode_lenient(part) !== wanted[i])) return raw
  return '/' + parts.slice(1 + wanted.length).join('/')
}

// The shown name of an href: its last non-empty segment, decoded.
export function entry_name(rawHref: string): string {
  const last = segments(rawHref).at(-1) ?? ''
  return decode_lenient(last)
}

// Two request paths name the same folder, with or without a final "/".
export function same_folder(a: string, b: string): boolean {
  const trim = (p: string) => p.replace(/\/+$/, '')
  return trim(a) === trim(b)
}

// The base path as the URL and the href rewrite take it: its segments joined by single "/",
// none in front or behind, so "dav/", "/dav" and "dav" are one server folder.
export function base_path(path: string | null | undefined): string {
  return segments(path ?? '').join('/')
}

export function server_url(auth: WebdavDriveAuth): string {
  return `${auth.protocol}://${auth.addr}:${auth.port}/${base_path(auth.path)}`
}

// What the back end keeps of a choice: the folders' names and paths (the raw forms stay in the
// local copy only).
export function sent_selection(selection: readonly WebdavSelectedFolder[]): Array<{ fileId: string; path: string }> {
  return selection.map(({ fileId, path }) => ({ fileId, path }))
}

export interface WebdavDriveApiDeps {
  webdav: Webdav
  timeLimitMs?: number
}

export class WebdavDriveApi {
  private readonly m_url: string | null
  private readonly m_username?: string
  private readonly m_password?: string
  private readonly m_base: string

  constructor(
    auth: WebdavDriveAuth | null | undefined,
    private readonly m_deps: WebdavDriveApiDeps,
  ) {
    this.m_url = auth ? server_url(auth) : null
    this.m_username = auth?.username
    this.m_password = auth?.password
    this.m_base = base_path(auth?.path)
  }

  // The entries of one folder, asked for by its raw path. A listing the server refuses comes
  // back empty; a call that fails outright (no server address, no answer in time, a listing too
  // large to read) fails.
  async listFile(path: string): Promise<WebdavListEntry[]> {
    if (!this.m_url) throw new Error(NO_CONNECTION)
    const listFile = { path, auth: { url: this.m_url, username: this.m_username, password: this.m_password } }
    const entries = await within(this.m_deps.timeLimitMs ?? OUTSIDE_TIME_LIMIT_MS, 'WebDAV目录列表', () =>
      this.m_deps.webdav.listFile(listFile),
    )
    return entries.map((entry) => this.entry(entry))
  }

  private entry(entry: WebDAVEntry): WebdavListEntry {
    const isdir = 'Folder' in entry
    const inner: WebDAVFile | WebDAVFolder = 'Folder' in entry ? entry.Folder : entry.File
    const raw = href_path(inner.href)
    let href = raw
    if (this.m_base !== '') href = decode_lenient(raw, true).replace('/' + this.m_base, '')
    return { ...inner, href, rawHref: strip_raw_base(raw, this.m_base), isdir }
  }
}
