// The cover cache: a storage key of the back end becomes a file below the local data folder's
// "caches", downloaded once and then shown from disk. The index (storage key -> absolute file
// path) lives in IndexedDB ("keyval-store" / "keyval", idb-keyval's default store).
import { del, get, set } from 'idb-keyval'
import { asset_url } from '../../host/asset'
import { join_path, type FileSystem } from '../../host/fs'
import type { HttpClient } from '../../host/http'
import { dropped } from '../../host/log'

export const OBJECT_URL_PATH = '/oss/fetch/obj/url'
export const CACHE_FOLDER = 'caches'
// Other caches share the folder; a cover key must never land in theirs.
const RESERVED_FIRST_SEGMENTS = new Set(['audios', 'lyrics'])

export interface CoverIndex {
  get(key: string): Promise<string | undefined>
  set(key: string, path: string): Promise<void>
  delete(key: string): Promise<void>
}

// idb-keyval's default store reopens its connection when the web view closes it.
export const idb_cover_index: CoverIndex = {
  get: (key) => get<string>(key),
  set: (key, path) => set(key, path),
  delete: (key) => del(key),
}

export class MemoryCoverIndex implements CoverIndex {
  readonly entries = new Map<string, string>()
  async get(key: string) {
    return this.entries.get(key)
  }
  async set(key: string, path: string) {
    this.entries.set(key, path)
  }
  async delete(key: string) {
    this.entries.delete(key)
  }
}

export interface CoverCacheDeps {
  index: CoverIndex
  fs: FileSystem
  http: HttpClient
  // POST "/oss/fetch/obj/url" {"uri": key}: the envelope's data, a download URL.
  objectUrl(key: string): Promise<string>
  // How a cached file is addressed in the page (the asset protocol by default).
  fileUrl?: (path: string) => string
}

// Whether a key may become a file below "caches": a relative path of plain segments whose
// first segment is not another cache's folder. Keys arrive through replication, so they are
// outside input.
export function is_safe_cover_key(key: unknown): key is string {
  if (typeof key !== 'string' || key === '') return false
  if (key.startsWith('/') || key.startsWith('\\') || /^[A-Za-z]:/.test(key) || key.includes('\0')) return false
  const segments = key.split(/[\\/]/)
  if (segments.some((segment) => segment === '..')) return false
  const first = segments.find((segment) => segment !== '' && segment !== '.')
  return first !== undefined && !RESERVED_FIRST_SEGMENTS.has(first)
}

// A load under way, and those waiting on it to be told of the default cover's turn.
interface SharedLoad {
  result: Promise<string | null>
  showings: ((url: string | null) => void)[]
  told: boolean
}

export class CoverCache {
  private m_fileUrl: (path: string) => string
  // Loads under way by key: the covers of one key shown at once (a list's rows of one album,
  // or of the songs that all carry the default key) share one load, and its index read, call
  // and download; once it has ended the next showing loads again.
  private m_loads = new Map<string, SharedLoad>()

  constructor(private readonly m_deps: CoverCacheDeps) {
    this.m_fileUrl = m_deps.fileUrl ?? asset_url
  }

  // The cached file's address, or null when only the default cover can be shown. `showing`
  // is told the default cover's turn (null) before a download starts. Never rejects.
  load(key: string | undefined | null, showing: (url: string | null) => void = () => {}): Promise<string | null> {
    if (!key) return Promise.resolve(null)
    const under_way = this.m_loads.get(key)
    if (under_way) {
      if (under_way.told) showing(null)
      else under_way.showings.push(showing)
      return under_way.result
    }
    const shared: SharedLoad = { result: Promise.resolve(null), showings: [showing], told: false }
    const tell = () => {
      shared.told = true
      for (const each of shared.showings) each(null)
    }
    shared.result = this.load_once(key, tell).finally(() => this.m_loads.delete(key))
    this.m_loads.set(key, shared)
    return shared.result
  }

  private async load_once(key: string, showing: () => void): Promise<string | null> {
    try {
      const { index, fs, http } = this.m_deps
      const known = await index.get(key)
      if (typeof known === 'string' && known !== '') {
        if (await fs.exists(known)) return this.m_fileUrl(known)
        await index.delete(key)
      }
      showing()
      if (!is_safe_cover_key(key)) return null
      const url = await this.m_deps.objectUrl(key)
      if (typeof url !== 'string' || url === '') return null
      const answer = await http.getBytes(url)
      // An error page or an empty body is not a cover; the next showing asks again.
      if (answer.status < 200 || answer.status > 299 || answer.body.length === 0) return null
      const path = join_path(await fs.appLocalDataDir(), CACHE_FOLDER, key)
      const folder = path.slice(0, path.lastIndexOf('/'))
      if (!(await fs.exists(folder))) await fs.mkdir(folder)
      await fs.writeFile(path, answer.body)
      const shown = this.m_fileUrl(path)
      await index.set(key, path)
      return shown
    } catch (error) {
      dropped('缓存封面失败：')(error)
      return null
    }
  }
}
