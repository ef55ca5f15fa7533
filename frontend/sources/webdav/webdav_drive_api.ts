// `WebdavDriveApi`: lists the folders of the stored WebDAV server through the native listing.
//
// Every entry carries two forms of its href:
//   href     what ids and shown paths are made of: with a base path, the server's href
//            percent-decoded (escapes of reserved characters kept) with "/" + base removed;
//            without one, the server's href as it came.
//   rawHref  what the next listing of that folder asks for: the path of `url`, still
//            percent-encoded, with the base path's segments removed. Sending a decoded href
//            back would make a folder named "50%41" a request for "50A".
//   url      the href resolved against the URL that was listed (dot segments removed, "%2e"
//            taken as "."), what `within_folder` judges; "" when it cannot be resolved.
// An href that is not an absolute path (an absolute URI, a relative reference) is taken as
// the path of its resolved URL for `href`. Decoding is lenient: a "%" that does not start a
// valid escape stays as it is.
import { excerpt, type Logger } from '../../host/log'
import type { Webdav, WebDAVEntry, WebDAVFile, WebDAVFolder } from '../../host/webdav'
import type { WebdavDriveAuth } from '../../core/config'
import { OUTSIDE_TIME_LIMIT_MS, within } from '../../core/outside'

export type WebdavListEntry = (Partial<WebDAVFile> & Partial<WebDAVFolder>) & {
  href: string
  rawHref: string
  url: string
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

// `href` resolved against the URL it was listed from, or null when it cannot be.
function resolved(href: string, listed?: string): URL | null {
  try {
    return new URL(href, listed)
  } catch {
    return null
  }
}

// The path an href names: as written when it is an absolute path, else its resolved URL's.
function href_path(href: string, url: URL | null): string {
  if ((href.startsWith('/') && !href.startsWith('//')) || !url) return href
  return url.pathname
}

// The decoded segments of a URL's path; "" segments (a final "/", "//") are left out.
function decoded_segments(url: URL): string[] {
  return segments(url.pathname).map((segment) => decode_lenient(segment))
}

export const OUTSIDE_FOLDER = '跳过所选目录之外的WebDAV条目：'

// A decoded segment that can name a member of a folder. One that decodes to "." or "..", or
// holds "/", is sent raw by the next listing, and a server that decodes before it removes dot
// segments climbs with it ("..%2F..%2Fetc" is "../../etc" there). A "\" is a name's own
// character on most servers ("AC\DC - Thunder.mp3"), but one that takes it as a separator
// climbs where a "." or ".." stands between backslashes or at either end ("..\x", "x\..").
function plain_segment(segment: string): boolean {
  return !segment.includes('/') && segment.split('\\').every((part) => part !== '.' && part !== '..')
}

// The entries of a listing that stay in the folder whose URL is `folder`: on its origin and at
// or below its path, compared by whole decoded segments (so "/m2/" is not below "/m/"), each of
// them a plain name. Every other one is logged once and left out, neither listed nor kept.
export function within_folder(entries: WebdavListEntry[], folder: string, log: Logger): WebdavListEntry[] {
  const root = resolved(folder)
  const wanted = root ? decoded_segments(root) : []
  return entries.filter((entry) => {
    const url = resolved(entry.url)
    const path = root && url?.origin === root.origin ? decoded_segments(url) : null
    const inside = path !== null && path.every(plain_segment) && wanted.every((segment, i) => path[i] === segment)
    if (!inside) log.warn(OUTSIDE_FOLDER + excerpt(entry.url || entry.href))
    return inside
  })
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
    const listed = this.folder_url(path)
    const listFile = { path, auth: { url: this.m_url, username: this.m_username, password: this.m_password } }
    const entries = await within(this.m_deps.timeLimitMs ?? OUTSIDE_TIME_LIMIT_MS, 'WebDAV目录列表', () =>
      this.m_deps.webdav.listFile(listFile),
    )
    return entries.map((entry) => this.entry(entry, listed))
  }

  // The URL a listing of `path` (a raw path as listFile takes) asks for, joined as the native
  // listing joins it.
  folder_url(path: string): string {
    if (!this.m_url) throw new Error(NO_CONNECTION)
    return this.m_url.replace(/\/+$/, '') + '/' + path.replace(/^\/+/, '')
  }

  private entry(entry: WebDAVEntry, listed: string): WebdavListEntry {
    const isdir = 'Folder' in entry
    const inner: WebDAVFile | WebDAVFolder = 'Folder' in entry ? entry.Folder : entry.File
    const url = resolved(inner.href, listed)
    const raw = href_path(inner.href, url)
    let href = raw
    if (this.m_base !== '') href = decode_lenient(raw, true).replace('/' + this.m_base, '')
    const rawHref = strip_raw_base(url?.pathname ?? raw, this.m_base)
    return { ...inner, href, rawHref, url: url?.href ?? '', isdir }
  }
}
