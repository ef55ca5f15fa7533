// File system and paths, confined by the native side to the application's own directories.
//
// Native commands (paths are absolute texts; the native side allows reading and writing in the
// application's data and local data folders, reading in folders the user picked, nothing else):
//   "plugin:path|resolve_directory" {directory: "appLocalData" | "appWebData"} -> text; "appWebData"
//                                              is the web view's storage (the library database)
//   "plugin:fs|exists"   {path}             -> boolean
//   "plugin:fs|size"     {path}             -> bytes: number; a folder counts everything below it
//   "plugin:fs|read_dir" {path}             -> [{name, isDirectory, isFile, size?}] one level, listing order;
//                                              size for a file whose name is UTF-8
//   "plugin:fs|remove"   {path, recursive}  -> null
//   "plugin:fs|stat"     {path}             -> {isFile, isDirectory, isSymlink, size, mtime (ms), ...}
//   "plugin:fs|read_text_file"  {path}       -> text (at most 64 MiB)
//   "plugin:fs|write_text_file" {path, data} -> null; the file is replaced atomically, its folder must exist
//   "plugin:fs|write_file" {path, data: the bytes as Base64 text} -> null; replaced the same way; more
//                                              than 64 MiB of bytes is refused and the file left as it was
//   "plugin:fs|read_file" {path}            -> the bytes as Base64 text; a file over 64 MiB is refused
//   "plugin:fs|rename"   {oldPath, newPath} -> null
//   "plugin:fs|mkdir"    {path, recursive: true} -> null
import { invoke } from './bridge'
import { base64_to_bytes, bytes_to_base64 } from './bytes'

export interface DirEntry {
  name: string
  isDirectory: boolean
  isFile: boolean
  // A file's size in bytes, where the listing gives it.
  size?: number
}

export interface FileStat {
  isFile: boolean
  isDirectory: boolean
  isSymlink: boolean
  size: number
  mtime: number
}

export interface FileSystem {
  appLocalDataDir(): Promise<string>
  webStorageDir(): Promise<string>
  exists(path: string): Promise<boolean>
  size(path: string): Promise<number>
  readDir(path: string): Promise<DirEntry[]>
  remove(path: string, options?: { recursive?: boolean }): Promise<void>
  stat(path: string): Promise<FileStat>
  readTextFile(path: string): Promise<string>
  writeTextFile(path: string, text: string): Promise<void>
  writeFile(path: string, bytes: Uint8Array): Promise<void>
  readFile(path: string): Promise<Uint8Array>
  rename(oldPath: string, newPath: string): Promise<void>
  mkdir(path: string): Promise<void>
}

// Paths are joined on the front end with "/"; the native side accepts "/" on every platform.
export function join_path(...parts: string[]): string {
  return parts
    .filter((part) => part !== '')
    .map((part, i) => (i === 0 ? part.replace(/\/+$/, '') : part.replace(/^\/+|\/+$/g, '')))
    .join('/')
}

type Invoke = <T>(command: string, args?: object) => Promise<T>

export function native_file_system(call: Invoke = invoke): FileSystem {
  return {
    appLocalDataDir: () => call<string>('plugin:path|resolve_directory', { directory: 'appLocalData' }),
    webStorageDir: () => call<string>('plugin:path|resolve_directory', { directory: 'appWebData' }),
    exists: (path) => call<boolean>('plugin:fs|exists', { path }),
    size: (path) => call<number>('plugin:fs|size', { path }),
    readDir: (path) => call<DirEntry[]>('plugin:fs|read_dir', { path }),
    async remove(path, options = {}) {
      await call('plugin:fs|remove', { path, recursive: options.recursive ?? false })
    },
    stat: (path) => call<FileStat>('plugin:fs|stat', { path }),
    readTextFile: (path) => call<string>('plugin:fs|read_text_file', { path }),
    async writeTextFile(path, text) {
      await call('plugin:fs|write_text_file', { path, data: text })
    },
    async writeFile(path, bytes) {
      await call('plugin:fs|write_file', { path, data: bytes_to_base64(bytes) })
    },
    readFile: async (path) => base64_to_bytes(await call<string>('plugin:fs|read_file', { path })),
    async rename(oldPath, newPath) {
      await call('plugin:fs|rename', { oldPath, newPath })
    },
    async mkdir(path) {
      await call('plugin:fs|mkdir', { path, recursive: true })
    },
  }
}

// In-memory tree: files are paths with a size; folders are implied by their files or added
// empty. Listing keeps insertion order, as a real listing keeps the file system's order.
export class MemoryFileSystem implements FileSystem {
  readonly files = new Map<string, number>()
  readonly texts = new Map<string, string>()
  readonly contents = new Map<string, Uint8Array>()
  readonly folders = new Set<string>()
  readonly removed: string[] = []

  constructor(private readonly m_root = '/data/corvelin') {}

  addFile(path: string, size: number): void {
    this.files.set(path, size)
  }

  addFolder(path: string): void {
    this.folders.add(path)
  }

  async appLocalDataDir(): Promise<string> {
    return this.m_root
  }

  async webStorageDir(): Promise<string> {
    return join_path(this.m_root, 'webview')
  }

  private isFolder(path: string): boolean {
    const prefix = path + '/'
    return this.folders.has(path) || [...this.files.keys(), ...this.folders].some((p) => p.startsWith(prefix))
  }

  async exists(path: string): Promise<boolean> {
    return this.files.has(path) || this.isFolder(path)
  }

  async size(path: string): Promise<number> {
    const own = this.files.get(path)
    if (own !== undefined) return own
    if (!this.isFolder(path)) throw new Error(`no such file: ${path}`)
    let total = 0
    for (const [p, s] of this.files) if (p.startsWith(path + '/')) total += s
    return total
  }

  async readDir(path: string): Promise<DirEntry[]> {
    if (!this.isFolder(path)) throw new Error(`no such folder: ${path}`)
    const names = new Map<string, DirEntry>()
    const prefix = path + '/'
    for (const p of [...this.files.keys(), ...this.folders]) {
      if (!p.startsWith(prefix)) continue
      const rest = p.slice(prefix.length)
      const name = rest.split('/')[0]
      const isFile = rest === name && this.files.has(p)
      if (!names.has(name)) names.set(name, { name, isFile, isDirectory: !isFile })
    }
    return [...names.values()]
  }

  async remove(path: string, options: { recursive?: boolean } = {}): Promise<void> {
    this.removed.push(path)
    this.contents.delete(path)
    if (this.files.delete(path)) return
    if (!options.recursive) throw new Error(`not a file: ${path}`)
    for (const p of [...this.files.keys()]) if (p.startsWith(path + '/')) this.files.delete(p)
    for (const p of [...this.folders]) if (p === path || p.startsWith(path + '/')) this.folders.delete(p)
  }

  async stat(path: string): Promise<FileStat> {
    const isFile = this.files.has(path)
    if (!isFile && !this.isFolder(path)) throw new Error(`no such file: ${path}`)
    return { isFile, isDirectory: !isFile, isSymlink: false, size: isFile ? (this.files.get(path) ?? 0) : 0, mtime: 0 }
  }

  async readTextFile(path: string): Promise<string> {
    const text = this.texts.get(path)
    if (text !== undefined) return text
    // As the native side reads: bytes that are not UTF-8 become U+FFFD.
    const bytes = this.contents.get(path)
    if (bytes === undefined) throw new Error(`no such file: ${path}`)
    return new TextDecoder('utf-8').decode(bytes)
  }

  async writeTextFile(path: string, text: string): Promise<void> {
    this.texts.set(path, text)
    this.files.set(path, new TextEncoder().encode(text).length)
  }

  async writeFile(path: string, bytes: Uint8Array): Promise<void> {
    this.contents.set(path, bytes.slice())
    this.files.set(path, bytes.length)
  }

  async readFile(path: string): Promise<Uint8Array> {
    const bytes = this.contents.get(path)
    if (bytes) return bytes.slice()
    const text = this.texts.get(path)
    if (text === undefined) throw new Error(`no such file: ${path}`)
    return new TextEncoder().encode(text)
  }

  async rename(oldPath: string, newPath: string): Promise<void> {
    const size = this.files.get(oldPath)
    if (size === undefined) throw new Error(`no such file: ${oldPath}`)
    for (const map of [this.files, this.texts, this.contents] as Map<string, unknown>[]) {
      if (!map.has(oldPath)) continue
      map.set(newPath, map.get(oldPath))
      map.delete(oldPath)
    }
  }

  async mkdir(path: string): Promise<void> {
    this.folders.add(path)
  }
}
