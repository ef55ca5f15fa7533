// Key/value store files held by the native store plugin (".config" and the like).
//
// Native commands (arguments are one JSON object; answers as noted):
//   "plugin:store|load"    {path}             -> rid: number   opens or creates the file under the
//                                                               application data directory; the same path
//                                                               answers the same rid while the page lives
//   "plugin:store|entries" {rid}              -> [key, value][] every entry in file order
//   "plugin:store|get"     {rid, key}         -> [value, exists: boolean]
//   "plugin:store|set"     {rid, key, value}  -> null
//   "plugin:store|delete"  {rid, key}         -> exists: boolean (whether the key was there)
//   "plugin:store|save"    {rid}              -> null          writes the file now
// The plugin saves the file by itself shortly after each change (and when the window closes), so
// callers never need "save"; it is there for callers that want the file written at once.
// A failure rejects with a text.
import { invoke } from '../shell/native'

export type JsonValue = unknown

export interface KeyValueStore {
  entries(): Promise<Array<[string, JsonValue]>>
  get(key: string): Promise<JsonValue | undefined>
  set(key: string, value: JsonValue): Promise<void>
  delete(key: string): Promise<boolean>
  save(): Promise<void>
}

export interface KeyValueStoreOpener {
  open(path: string): Promise<KeyValueStore>
}

type Invoke = <T>(command: string, args?: object) => Promise<T>

class NativeKeyValueStore implements KeyValueStore {
  constructor(
    private readonly m_invoke: Invoke,
    private readonly m_rid: number,
  ) {}

  entries(): Promise<Array<[string, JsonValue]>> {
    return this.m_invoke('plugin:store|entries', { rid: this.m_rid })
  }

  async get(key: string): Promise<JsonValue | undefined> {
    const [value, exists] = await this.m_invoke<[JsonValue, boolean]>('plugin:store|get', { rid: this.m_rid, key })
    return exists ? value : undefined
  }

  async set(key: string, value: JsonValue): Promise<void> {
    await this.m_invoke('plugin:store|set', { rid: this.m_rid, key, value })
  }

  delete(key: string): Promise<boolean> {
    return this.m_invoke('plugin:store|delete', { rid: this.m_rid, key })
  }

  async save(): Promise<void> {
    await this.m_invoke('plugin:store|save', { rid: this.m_rid })
  }
}

export function native_store_opener(call: Invoke = invoke): KeyValueStoreOpener {
  return {
    async open(path: string) {
      const rid = await call<number>('plugin:store|load', { path })
      return new NativeKeyValueStore(call, rid)
    },
  }
}

// In-memory stand-in. Values are copied through JSON on the way in and out, as the native
// round trip does, so a caller's later edits never reach the "file".
export class MemoryKeyValueStore implements KeyValueStore {
  readonly data = new Map<string, string>()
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

  file(path: string): MemoryKeyValueStore {
    let store = this.files.get(path)
    if (!store) {
      store = new MemoryKeyValueStore()
      this.files.set(path, store)
    }
    return store
  }

  async open(path: string): Promise<KeyValueStore> {
    if (this.failOpen) throw new Error('store open failed')
    return this.file(path)
  }
}
