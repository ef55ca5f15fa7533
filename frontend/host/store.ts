// Key/value store files held by the native store plugin (".config" and the like).
//
// Native commands (arguments are one JSON object; a store is named by its file name in the
// application data directory, e.g. ".config"):
//   "plugin:store|load"    {path, emptyIsDamage} -> null; rejects when the file is corrupt (with
//                                               emptyIsDamage also when it holds no entry): it is
//                                               kept aside, and the text ends "moved aside to
//                                               <file name>"
//   "plugin:store|asides"  {path}             -> [file name, ...] the copies of the store set aside
//   "plugin:store|entries" {path}             -> [key, value][] every entry in file order
//   "plugin:store|has"     {path, key}        -> boolean (true also for a stored null)
//   "plugin:store|get"     {path, key}        -> value, or null when the key is absent
//   "plugin:store|set"     {path, key, value} -> null once the file holds the change; rejects a value
//                                               nested too deep for the file to be read back
//   "plugin:store|delete"  {path, key}        -> boolean (whether the key was there)
//   "plugin:store|save"    {path}             -> null once the file is written
// Every change is written (atomically) before its call is answered, so callers never need "save".
// A failure rejects with a text.
import { invoke } from './bridge'

export type JsonValue = unknown

export interface KeyValueStore {
  entries(): Promise<Array<[string, JsonValue]>>
  get(key: string): Promise<JsonValue | undefined>
  set(key: string, value: JsonValue): Promise<void>
  delete(key: string): Promise<boolean>
  save(): Promise<void>
}

export interface StoreOpenOptions {
  // A file that holds no entry (empty, or an empty object) is damage, not an empty store: for a
  // store whose writer never leaves it so.
  emptyIsDamage?: boolean
}

export interface KeyValueStoreOpener {
  open(path: string, options?: StoreOpenOptions): Promise<KeyValueStore>
  // The names of the store's copies set aside as damaged, in the same folder.
  asides(path: string): Promise<string[]>
}

type Invoke = <T>(command: string, args?: object) => Promise<T>

class NativeKeyValueStore implements KeyValueStore {
  constructor(
    private readonly m_invoke: Invoke,
    private readonly m_path: string,
  ) {}

  entries(): Promise<Array<[string, JsonValue]>> {
    return this.m_invoke('plugin:store|entries', { path: this.m_path })
  }

  async get(key: string): Promise<JsonValue | undefined> {
    if (!(await this.m_invoke<boolean>('plugin:store|has', { path: this.m_path, key }))) return undefined
    return this.m_invoke<JsonValue>('plugin:store|get', { path: this.m_path, key })
  }

  async set(key: string, value: JsonValue): Promise<void> {
    await this.m_invoke('plugin:store|set', { path: this.m_path, key, value })
  }

  delete(key: string): Promise<boolean> {
    return this.m_invoke('plugin:store|delete', { path: this.m_path, key })
  }

  async save(): Promise<void> {
    await this.m_invoke('plugin:store|save', { path: this.m_path })
  }
}

export function native_store_opener(call: Invoke = invoke): KeyValueStoreOpener {
  return {
    async open(path: string, options: StoreOpenOptions = {}) {
      await call('plugin:store|load', { path, emptyIsDamage: options.emptyIsDamage ?? false })
      return new NativeKeyValueStore(call, path)
    },
    asides(path: string) {
      return call<string[]>('plugin:store|asides', { path })
    },
  }
}

// In-memory stand-in. Values are copied through JSON on the way in and out, as the native
// round trip does, so a caller's later edits never reach the "file".
export class MemoryKeyValueStore implements KeyValueStore {
  readonly data = new Map<string, string>()
  // Whether the "file" is on disk: written once, or made by a test (an empty one is not missing).
  onDisk = false
  // Set to make the next operations fail as a broken plugin would.
  failWrites = false
  failReads = false

  async entries(): Promise<Array<[string, JsonValue]>> {
    if (this.failReads) throw new Error('store read failed')
    return [...this.data].map(([k, v]) => [k, JSON.parse(v)])
  }

  async get(key: string): Promise<JsonValue | undefined> {
    if (this.failReads) throw new Error('store read failed')
    const text = this.data.get(key)
    return text === undefined ? undefined : JSON.parse(text)
  }

  async set(key: string, value: JsonValue): Promise<void> {
    if (this.failWrites) throw new Error('store write failed')
    this.data.set(key, JSON.stringify(value ?? null))
    this.onDisk = true
  }

  async delete(key: string): Promise<boolean> {
    if (this.failWrites) throw new Error('store write failed')
    return this.data.delete(key)
  }

  async save(): Promise<void> {}

  // What the file would hold, for tests.
  snapshot(): Record<string, JsonValue> {
    return Object.fromEntries([...this.data].map(([k, v]) => [k, JSON.parse(v)]))
  }
}

export class MemoryKeyValueStoreOpener implements KeyValueStoreOpener {
  readonly files = new Map<string, MemoryKeyValueStore>()
  failOpen = false
  // Files the next open finds damaged: as the native plugin does, it moves such a file aside
  // (to `aside_name(path)`) and rejects; the open after it finds no file.
  readonly damaged = new Set<string>()

  static aside_name(path: string): string {
    return `${path}.corrupt-20260101T000000Z`
  }

  file(path: string): MemoryKeyValueStore {
    let store = this.files.get(path)
    if (!store) {
      store = new MemoryKeyValueStore()
      this.files.set(path, store)
    }
    return store
  }

  async open(path: string, options: StoreOpenOptions = {}): Promise<KeyValueStore> {
    if (this.failOpen) throw new Error('store open failed')
    const found = this.files.get(path)
    if (options.emptyIsDamage && found?.onDisk && found.data.size === 0) this.damaged.add(path)
    if (this.damaged.delete(path)) {
      const aside = MemoryKeyValueStoreOpener.aside_name(path)
      this.files.set(aside, this.file(path))
      this.files.delete(path)
      throw new Error(`store ${path} is corrupt (not valid JSON); it was moved aside to ${aside}`)
    }
    return this.file(path)
  }

  async asides(path: string): Promise<string[]> {
    return [...this.files.keys()].filter((name) => name.startsWith(`${path}.corrupt-`)).sort()
  }
}
