import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { MemoryCredentialStore } from '../../host/credentials'
import { LogLevel, MemoryLogger } from '../../host/log'
import { MemoryKeyValueStoreOpener } from '../../host/store'
import {
  CONFIG_FILE,
  ConfigKey,
  CREDENTIAL_WAIT_MS,
  ConfigPersistence,
  CREDENTIAL_KEYS,
  credential_name,
  defaultConfig,
  install_config_persistence,
  loadConfig,
  SAVE_FAILED_TOAST,
  type ConfigMigration,
} from '../config'
import { useConfigStore } from '../configStore'

// One "machine": the files and credential entries survive between starts made on it.
class Machine {
  readonly stores = new MemoryKeyValueStoreOpener()
  readonly credentials = new MemoryCredentialStore()
  log = new MemoryLogger()
  toasts: string[] = []

  get file() {
    return this.stores.file(CONFIG_FILE)
  }

  // A new start of the front end: a fresh persistence, a fresh store "config".
  async start(migrations: ConfigMigration[] = [], clientId = 'c'.repeat(32)) {
    this.log = new MemoryLogger()
    this.toasts = []
    const persistence = new ConfigPersistence({
      stores: this.stores,
      credentials: this.credentials,
      log: this.log,
      errorToast: (message) => void this.toasts.push(message),
      migrations,
      defaults: () => ({ ...defaultConfig(), [ConfigKey.clientId]: clientId }),
    })
    install_config_persistence(persistence)
    setActivePinia(createPinia())
    const map = await loadConfig(persistence)
    await settle()
    return { map, store: useConfigStore(), persistence }
  }
}

// Writes issued without waiting are done once the microtask queue has run dry.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

const auth = { token: 'tok-secret', refreshToken: 'ref-secret', tokenExpire: '1', refreshTokenExpire: '2' }

let machine: Machine
beforeEach(() => {
  machine = new Machine()
})

describe('first run', () => {
  it('writes all twenty keys with empty defaults as null and nothing to the credential store', async () => {
    await machine.start()
    const file = machine.file.snapshot()
    expect(Object.keys(file)).toHaveLength(20)
    expect(file[ConfigKey.ver]).toBe(0)
    expect(file[ConfigKey.theme]).toBe('DARK')
    expect(file[ConfigKey.cacheLimit]).toBe(5)
    expect(file[ConfigKey.account]).toEqual({ accountId: 'guest', username: 'Guest', uuid: 'guest' })
    for (const key of CREDENTIAL_KEYS) expect(file[key] ?? null).toBeNull()
    expect(machine.credentials.entries.size).toBe(0)
  })

  it('makes a 32-digit lower-case hex client id from a time-ordered uuid', () => {
    expect(defaultConfig()[ConfigKey.clientId]).toMatch(/^[0-9a-f]{12}7[0-9a-f]{19}$/)
  })

  it('hands out copies, so edits never reach the defaults', async () => {
    const { store } = await machine.start()
    ;(store.config[ConfigKey.account] as { username: string }).username = 'Edited'
    ;(store.config[ConfigKey.playing] as { songName: string }).songName = 'Edited'
    ;(store.config[ConfigKey.volume] as { volume: number }).volume = 3
    const fresh = defaultConfig()
    expect(fresh[ConfigKey.account]).toMatchObject({ username: 'Guest' })
    expect(fresh[ConfigKey.playing]).toMatchObject({ songName: '未在播放', id: '-1', topPick: -1 })
    expect(fresh[ConfigKey.volume]).toEqual({ volume: 100, isMute: false })
  })

  it('removes credential entries left by an earlier installation', async () => {
    machine.credentials.entries.set(credential_name(ConfigKey.accountAuth), JSON.stringify(auth))
    const { map } = await machine.start()
    expect(map[ConfigKey.accountAuth]).toBeNull()
    expect(machine.credentials.entries.size).toBe(0)
  })
})

describe('later starts', () => {
  it('keep the first client id and do not fill in missing keys again', async () => {
    await machine.start([], 'a'.repeat(32))
    machine.file.data.delete(ConfigKey.theme)
    const { map } = await machine.start([], 'b'.repeat(32))
    expect(map[ConfigKey.clientId]).toBe('a'.repeat(32))
    expect(ConfigKey.theme in map).toBe(false)
  })

  it('return the file exactly as stored with no migrations', async () => {
    machine.file.data.set('ver', '3')
    machine.file.data.set('player.playMode', '"SHUFFLE"')
    machine.file.data.set('custom', '{"a":[1,2]}')
    const { map } = await machine.start()
    expect(map).toEqual({ ver: 3, 'player.playMode': 'SHUFFLE', custom: { a: [1, 2] } })
  })

  it('go on as a first run when the file was damaged and set aside', async () => {
    machine.file.data.set(ConfigKey.theme, '"LIGHT"')
    machine.stores.damaged.add(CONFIG_FILE)
    const { map } = await machine.start()
    expect(map[ConfigKey.theme]).toBe('DARK')
    expect(Object.keys(machine.file.snapshot())).toHaveLength(20)
    expect(machine.log.lines.some((line) => line.level === LogLevel.Warn && line.message.includes('corrupt'))).toBe(true)
  })

  it('stop when the store plugin fails', async () => {
    machine.stores.failOpen = true
    await expect(machine.start()).rejects.toThrow()
  })
})

describe('writes', () => {
  it.each([
    ['the number 0', 0],
    ['false', false],
    ['null', null],
    ['the empty text', ''],
  ])('storing %s deletes the key from the file and keeps it in memory', async (_name, value) => {
    const { store } = await machine.start()
    await store.updateConfig(ConfigKey.theme, 'LIGHT')
    expect(machine.file.snapshot()[ConfigKey.theme]).toBe('LIGHT')
    await store.updateConfig(ConfigKey.theme, value)
    expect(ConfigKey.theme in machine.file.snapshot()).toBe(false)
    expect(store.config[ConfigKey.theme]).toBe(value)
  })

  it('deleteConfigByKeys leaves the entries in memory as null', async () => {
    const { store } = await machine.start()
    await store.deleteConfigByKeys([ConfigKey.theme, ConfigKey.cacheLimit])
    expect(store.config[ConfigKey.theme]).toBeNull()
    expect(store.config[ConfigKey.cacheLimit]).toBeNull()
    expect(machine.file.snapshot()).not.toHaveProperty(ConfigKey.theme)
  })

  it('a failing write rejects and leaves memory changed', async () => {
    const { store } = await machine.start()
    machine.file.failWrites = true
    await expect(store.updateConfig(ConfigKey.theme, 'LIGHT')).rejects.toThrow()
    expect(store.config[ConfigKey.theme]).toBe('LIGHT')
  })

  // Each way writes more than once, and most callers go on without the answer.
  it.each([
    ['the first run', async () => {
      machine.file.failWrites = true
      await machine.start()
    }],
    ['the whole map handed over', async () => {
      const { store } = await machine.start()
      machine.file.failWrites = true
      store.setConfig(defaultConfig())
      await settle()
    }],
    ['single changes', async () => {
      const { store } = await machine.start()
      machine.file.failWrites = true
      await expect(store.updateConfig(ConfigKey.theme, 'LIGHT')).rejects.toThrow()
      await expect(store.updateConfig(ConfigKey.cacheLimit, 12)).rejects.toThrow()
    }],
    ['removals', async () => {
      const { store } = await machine.start()
      machine.file.failWrites = true
      await expect(store.deleteConfigByKeys([ConfigKey.theme, ConfigKey.cacheLimit])).rejects.toThrow()
    }],
  ])('a failed save through %s is warned in the log and told to the user once', async (_way, fail) => {
    await fail()
    const warnings = machine.log.lines.filter((line) => line.level === LogLevel.Warn)
    expect(warnings.length).toBeGreaterThan(1)
    expect(warnings.every((line) => line.message.startsWith('配置文件写入失败：store write failed'))).toBe(true)
    expect(machine.toasts).toEqual([SAVE_FAILED_TOAST])
  })

  it('a changed value is there after a restart', async () => {
    const { store } = await machine.start()
    await store.updateConfig(ConfigKey.cacheLimit, 12)
    const { map } = await machine.start()
    expect(map[ConfigKey.cacheLimit]).toBe(12)
  })
})

describe('credential keys', () => {
  it.each(CREDENTIAL_KEYS)('%s goes to the credential store, never into the file', async (key) => {
    const { store } = await machine.start()
    await store.updateConfig(key, auth)
    expect(machine.file.snapshot()[key] ?? null).toBeNull()
    expect(JSON.stringify(machine.file.snapshot())).not.toContain('secret')
    expect(JSON.parse(machine.credentials.entries.get(credential_name(key))!)).toEqual(auth)

    const again = await machine.start()
    expect(again.map[key]).toEqual(auth)

    await again.store.updateConfig(key, null)
    expect(machine.credentials.entries.has(credential_name(key))).toBe(false)
    expect((await machine.start()).map[key] ?? null).toBeNull()
  })

  it('clearing a credential removes its entry even when the file write then fails', async () => {
    const { store } = await machine.start()
    await store.updateConfig(ConfigKey.accountAuth, auth)
    machine.file.failWrites = true
    await expect(store.updateConfig(ConfigKey.accountAuth, null)).rejects.toThrow()
    machine.file.failWrites = false
    expect(machine.credentials.entries.has(credential_name(ConfigKey.accountAuth))).toBe(false)
    expect((await machine.start()).map[ConfigKey.accountAuth] ?? null).toBeNull()
  })

  it('a value in the clear in an old file moves into the credential store', async () => {
    machine.file.data.set('ver', '0')
    machine.file.data.set(ConfigKey.accountAuth, JSON.stringify(auth))
    const { map } = await machine.start()
    expect(map[ConfigKey.accountAuth]).toEqual(auth)
    expect(machine.file.snapshot()).not.toHaveProperty(ConfigKey.accountAuth)
    expect(JSON.parse(machine.credentials.entries.get(credential_name(ConfigKey.accountAuth))!)).toEqual(auth)
  })

  describe('without a credential service', () => {
    beforeEach(async () => {
      await machine.start()
      machine.credentials.entries.set(credential_name(ConfigKey.accountAuth), JSON.stringify(auth))
      machine.credentials.unavailable = true
    })

    it('start-up goes on with a warning and the credential absent', async () => {
      const { map } = await machine.start()
      expect(map[ConfigKey.accountAuth] ?? null).toBeNull()
      expect(machine.log.lines.filter((l) => l.level === LogLevel.Warn)).toHaveLength(CREDENTIAL_KEYS.length)
    })

    it('a credential is kept in memory only, never written in the clear', async () => {
      const { store } = await machine.start()
      await store.updateConfig(ConfigKey.baiduAuth, { access_token: 'secret-a', refresh_token: 'secret-r' })
      expect(store.config[ConfigKey.baiduAuth]).toMatchObject({ access_token: 'secret-a' })
      expect(JSON.stringify(machine.file.snapshot())).not.toContain('secret')
      expect(machine.log.messages().join('\n')).not.toContain('secret')
    })

    it('an old value in the clear stays in the file until it can be moved', async () => {
      machine.file.data.set(ConfigKey.aliyunAuth, JSON.stringify({ access_token: 'x' }))
      const { map } = await machine.start()
      expect(map[ConfigKey.aliyunAuth]).toEqual({ access_token: 'x' })
      expect(machine.file.snapshot()[ConfigKey.aliyunAuth]).toEqual({ access_token: 'x' })
    })
  })

  describe('with a credential service that does not answer', () => {
    const stored = {
      [ConfigKey.accountAuth]: auth,
      [ConfigKey.aliyunAuth]: { access_token: 'stored-aliyun' },
      [ConfigKey.baiduAuth]: { access_token: 'stored-baidu' },
      [ConfigKey.webdavAuth]: { password: 'stored-webdav' },
    }
    const entry = (key: string) => {
      const text = machine.credentials.entries.get(credential_name(key))
      return text === undefined ? undefined : JSON.parse(text)
    }

    beforeEach(async () => {
      await machine.start()
      for (const [key, value] of Object.entries(stored)) machine.credentials.entries.set(credential_name(key), JSON.stringify(value))
      // An old file still holds the chat-completion key in the clear.
      machine.file.data.set(ConfigKey.chatCompletionKey, JSON.stringify('sk-old'))
      machine.credentials.holding = true
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    })
    afterEach(() => vi.useRealTimers())

    // The one wait, then the start's own turn (settle).
    async function start_late() {
      const starting = machine.start()
      await vi.advanceTimersByTimeAsync(CREDENTIAL_WAIT_MS)
      await vi.runAllTimersAsync()
      const started = await starting
      vi.useRealTimers()
      return started
    }

    it('the start waits once for all keys; late answers fill only keys nobody wrote, and nothing stored is lost', async () => {
      const { map, store, persistence } = await start_late()
      for (const key of Object.keys(stored)) expect(map[key] ?? null).toBeNull()
      expect(map[ConfigKey.chatCompletionKey]).toBe('sk-old')
      expect(persistence.pendingCredentials.sort()).toEqual(Object.keys(stored).sort())
      const warnings = machine.log.lines.filter((l) => l.level === LogLevel.Warn)
      expect(warnings).toHaveLength(1)
      for (const key of CREDENTIAL_KEYS) expect(warnings[0].message).toContain(key)

      // Meanwhile: a new Aliyun sign-in, a whole-map save, and the WebDAV sign-out.
      const aliyun = { access_token: 'new-aliyun' }
      const written = [store.updateConfig(ConfigKey.aliyunAuth, aliyun), store.updateConfig(ConfigKey.webdavAuth, null)]
      store.setConfig(store.config)
      machine.credentials.release()
      await Promise.all(written)
      await settle()

      expect(store.config[ConfigKey.accountAuth]).toEqual(auth)
      expect(store.config[ConfigKey.baiduAuth]).toEqual(stored[ConfigKey.baiduAuth])
      expect(store.config[ConfigKey.aliyunAuth]).toEqual(aliyun)
      expect(store.config[ConfigKey.webdavAuth]).toBeNull()
      expect(persistence.pendingCredentials).toEqual([])
      // The whole-map save left the keys that had not answered alone.
      expect(entry(ConfigKey.accountAuth)).toEqual(auth)
      expect(entry(ConfigKey.baiduAuth)).toEqual(stored[ConfigKey.baiduAuth])
      expect(entry(ConfigKey.aliyunAuth)).toEqual(aliyun)
      expect(entry(ConfigKey.webdavAuth)).toBeUndefined()
      expect(machine.log.lines.filter((l) => l.level === LogLevel.Warn)).toHaveLength(1)
    })

    it('an old value in the clear whose move answers late stays in the file until a new one is stored', async () => {
      const { store } = await start_late()
      machine.credentials.release()
      await settle()
      expect(entry(ConfigKey.chatCompletionKey)).toBe('sk-old')
      expect(machine.file.snapshot()[ConfigKey.chatCompletionKey]).toBe('sk-old')
      await store.updateConfig(ConfigKey.chatCompletionKey, 'sk-new')
      expect(machine.file.snapshot()).not.toHaveProperty(ConfigKey.chatCompletionKey)
      expect(entry(ConfigKey.chatCompletionKey)).toBe('sk-new')
      expect((await machine.start()).map[ConfigKey.chatCompletionKey]).toBe('sk-new')
    })
  })
})

describe('migrations', () => {
  const migrations: ConfigMigration[] = [
    { ver: 2, migration: { modified: [{ source: 'old.name', target: 'new.name' }], remove: ['gone'] } },
    { ver: 1, migration: { add: { 'added.key': 'x', 'old.name': 'from-add' } } },
  ]

  it.each([
    ['a file at version 0', 0, { ver: 2, 'added.key': 'x', 'new.name': 'from-add', keep: 1 }],
    ['a file at version 1', 1, { ver: 2, 'new.name': 'v', keep: 1 }],
    ['a file at the newest version', 2, { ver: 2, 'old.name': 'v', gone: true, keep: 1 }],
    ['a file without ver', undefined, { ver: 2, 'added.key': 'x', 'new.name': 'from-add', keep: 1 }],
  ])('bring %s up in ascending order', async (_name, ver, expected) => {
    if (ver !== undefined) machine.file.data.set('ver', JSON.stringify(ver))
    machine.file.data.set('old.name', '"v"')
    machine.file.data.set('gone', 'true')
    machine.file.data.set('keep', '1')
    const { map } = await machine.start(migrations)
    expect(map).toEqual(expected)
    expect(machine.file.snapshot()).toEqual(expected)
  })

  it('run again after clearing the data, which drops ver from the file', async () => {
    const { store } = await machine.start()
    store.setConfig(defaultConfig())
    await settle()
    expect(machine.file.snapshot()).not.toHaveProperty(ConfigKey.ver)
    const { map } = await machine.start(migrations)
    expect(map[ConfigKey.ver]).toBe(2)
    expect(map['added.key']).toBe('x')
  })
})
