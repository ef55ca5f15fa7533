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
  CREDENTIAL_DELETE_FAILED_TOAST,
  CREDENTIAL_SAVE_FAILED_TOAST,
  CredentialsNotCleared,
  credential_name,
  defaultConfig,
  guestAccount,
  FILE_ID_KEY,
  FIRST_RUN_KEY,
  OWED_DELETIONS_KEY,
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

  // A credential entry as the start that wrote ".config" stored it.
  put_credential(key: string, value: unknown) {
    const name = credential_name(key)
    this.credentials.entries.set(name, JSON.stringify(value))
    const id = this.file.snapshot()[FILE_ID_KEY]
    if (typeof id === 'string') this.credentials.owners.set(name, id)
  }

  // A new start of the front end: a fresh persistence, a fresh store "config".
  async start(migrations: ConfigMigration[] = [], clientId = 'c'.repeat(32), credentialWaitMs?: number) {
    this.log = new MemoryLogger()
    this.toasts = []
    const persistence = new ConfigPersistence({
      stores: this.stores,
      credentials: this.credentials,
      log: this.log,
      errorToast: (message) => void this.toasts.push(message),
      migrations,
      defaults: () => ({ ...defaultConfig(), [ConfigKey.clientId]: clientId }),
      credentialWaitMs,
    })
    install_config_persistence(persistence)
    setActivePinia(createPinia())
    const map = await loadConfig(persistence)
    await settle()
    return { map, store: useConfigStore(), persistence }
  }
}

type Started = Awaited<ReturnType<Machine['start']>>

// Writes issued without waiting are done once the microtask queue has run dry.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

const auth = { token: 'tok-secret', refreshToken: 'ref-secret', tokenExpire: '1', refreshTokenExpire: '2' }

let machine: Machine
beforeEach(() => {
  machine = new Machine()
})

describe('first run', () => {
  it('writes the file\'s id first, then all twenty keys with empty defaults as null and nothing to the credential store', async () => {
    const written: string[] = []
    const set = machine.file.set.bind(machine.file)
    machine.file.set = async (key, value) => {
      written.push(key)
      await set(key, value)
    }
    const { persistence } = await machine.start()
    const { [FILE_ID_KEY]: id, ...file } = machine.file.snapshot()
    expect(written[0]).toBe(FILE_ID_KEY)
    expect(id).toMatch(/^[0-9a-f]{32}$/)
    expect(persistence.fileId).toBe(id)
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

  // Most ways write more than once (the first run stops at its id), and most callers go on
  // without the answer.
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
    expect(warnings.length).toBeGreaterThan(0)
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

  it('a credential the service does not take is warned in the log and told to the user once', async () => {
    const { store } = await machine.start()
    machine.credentials.refusingWrites = true
    await store.updateConfig(ConfigKey.chatCompletionKey, 'sk-1')
    await store.updateConfig(ConfigKey.accountAuth, auth)
    expect(store.config[ConfigKey.chatCompletionKey]).toBe('sk-1')
    expect(machine.toasts).toEqual([CREDENTIAL_SAVE_FAILED_TOAST])
    expect(machine.log.lines.filter((line) => line.level === LogLevel.Warn)).toHaveLength(2)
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
      machine.put_credential(ConfigKey.accountAuth, auth)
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
      for (const [key, value] of Object.entries(stored)) machine.put_credential(key, value)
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

describe('a start that set a damaged ".config" aside', () => {
  const saved: Record<string, unknown> = {
    [ConfigKey.accountAuth]: auth,
    [ConfigKey.aliyunAuth]: { access_token: 'saved-aliyun' },
    [ConfigKey.baiduAuth]: { access_token: 'saved-baidu' },
    [ConfigKey.webdavAuth]: { password: 'saved-webdav' },
    [ConfigKey.chatCompletionKey]: 'sk-saved',
  }
  const signedIn = { [ConfigKey.account]: { accountId: 'alice', username: 'Alice', uuid: 'a' }, [ConfigKey.aliyunResourceDriveId]: 'r', [ConfigKey.theme]: 'LIGHT' }
  const entries = () => Object.fromEntries([...machine.credentials.entries].map(([name, text]) => [name, JSON.parse(text)]))
  const savedEntries = Object.fromEntries(Object.entries(saved).map(([key, value]) => [credential_name(key), value]))
  const aside = () => machine.stores.files.get(MemoryKeyValueStoreOpener.aside_name(CONFIG_FILE))!
  const bring_back = () => machine.stores.files.set(CONFIG_FILE, aside())

  // A signed-in user with drives whose ".config" the next start finds damaged: a file of this
  // version (with its id), or one written before files had ids, with entries of its time.
  const files = [
    ['a file with its id', async () => {
      const { store } = await machine.start()
      for (const [key, value] of Object.entries({ ...signedIn, ...saved })) await store.updateConfig(key, value)
    }],
    ['a file from before ids', async () => {
      for (const [key, value] of Object.entries(signedIn)) machine.file.data.set(key, JSON.stringify(value))
      for (const [name, value] of Object.entries(savedEntries)) machine.credentials.entries.set(name, JSON.stringify(value))
    }],
  ] as const

  describe.each(files)('%s', (_kind, make) => {
    beforeEach(async () => {
      await make()
      machine.stores.damaged.add(CONFIG_FILE)
    })

    it('runs as a guest with the first-run settings and deletes no credential', async () => {
      const { map, persistence } = await machine.start()
      expect(map[ConfigKey.theme]).toBe('DARK')
      expect(map[ConfigKey.account]).toEqual(guestAccount())
      for (const key of CREDENTIAL_KEYS) expect(map[key] ?? null).toBeNull()
      expect(entries()).toEqual(savedEntries)
      expect(persistence.setAside?.file).toBe(MemoryKeyValueStoreOpener.aside_name(CONFIG_FILE))
      expect(machine.log.lines.some((line) => line.level === LogLevel.Warn && line.message.includes('corrupt'))).toBe(true)
    })

    // What the starts after it do with the credentials the file set aside had.
    it.each([
      ['a plain start', async () => {}],
      ['a whole-config save and removals of the keys', async (store: Started['store']) => {
        store.setConfig({ ...store.config })
        await store.deleteConfigByKeys([ConfigKey.aliyunAuth, ConfigKey.baiduAuth])
        await store.updateConfig(ConfigKey.accountAuth, null)
      }],
    ])('the start after it is still a guest, and after %s the set-aside file brought back signs in again', async (_name, meanwhile) => {
      await machine.start()
      const after = await machine.start()
      for (const key of CREDENTIAL_KEYS) expect(after.map[key] ?? null).toBeNull()
      expect(after.persistence.setAside).toBeNull()
      await meanwhile(after.store)
      await settle()
      expect(entries()).toEqual(savedEntries)

      bring_back()
      const { map } = await machine.start()
      expect(map).toMatchObject({ ...signedIn, ...saved })
    })

    // Two accounts: Bob signs in at the start that set Alice's file aside, and a key is typed anew.
    it('a credential stored for the new file is never the old one\'s: brought back, it loads its own or none', async () => {
      const bob = { ...auth, token: 'tok-bob' }
      const { store } = await machine.start()
      await store.updateConfig(ConfigKey.accountAuth, bob)
      await store.updateConfig(ConfigKey.chatCompletionKey, 'sk-new')
      const again = await machine.start()
      expect([again.map[ConfigKey.accountAuth], again.map[ConfigKey.chatCompletionKey]]).toEqual([bob, 'sk-new'])

      bring_back()
      const { map } = await machine.start()
      expect(map[ConfigKey.accountAuth] ?? null).toBeNull()
      expect(map[ConfigKey.chatCompletionKey] ?? null).toBeNull()
      expect(map[ConfigKey.aliyunAuth]).toEqual(saved[ConfigKey.aliyunAuth])
      expect(map[ConfigKey.account]).toEqual(signedIn[ConfigKey.account])
    })
  })

  // The start that set the file aside ended before its new ".config" was (wholly) written.
  it.each([
    ['before any write', () => machine.stores.files.delete(CONFIG_FILE)],
    ['after the id only', () => {
      const id = machine.file.data.get(FILE_ID_KEY)!
      machine.file.data.clear()
      machine.file.data.set(FILE_ID_KEY, id)
    }],
    ['partway through the defaults', () => {
      for (const key of [ConfigKey.account, ConfigKey.theme]) machine.file.data.delete(key)
      machine.file.data.set(FIRST_RUN_KEY, 'true')
    }],
  ])('a start whose predecessor ended %s deletes nothing and is a guest', async (_when, cut) => {
    await files[0][1]()
    machine.stores.damaged.add(CONFIG_FILE)
    await machine.start()
    cut()
    const { map, persistence } = await machine.start()
    expect(persistence.setAside).toBeNull()
    expect(map).toMatchObject({ [ConfigKey.account]: guestAccount(), [ConfigKey.theme]: 'DARK' })
    for (const key of CREDENTIAL_KEYS) expect(map[key] ?? null).toBeNull()
    expect(entries()).toEqual(savedEntries)
    expect(Object.keys(machine.file.snapshot())).toHaveLength(21)
  })
})

describe('an emptied ".config"', () => {
  // What a crash or a damaged disk leaves: the file is there and holds nothing.
  it('is set aside and told as damage; no credential is deleted', async () => {
    const { store } = await machine.start()
    await store.updateConfig(ConfigKey.chatCompletionKey, 'sk-saved')
    machine.file.data.clear()
    const { map, persistence } = await machine.start()
    expect(persistence.setAside?.file).toBe(MemoryKeyValueStoreOpener.aside_name(CONFIG_FILE))
    expect(map[ConfigKey.chatCompletionKey] ?? null).toBeNull()
    expect(machine.credentials.entries.get(credential_name(ConfigKey.chatCompletionKey))).toBe('"sk-saved"')
  })
})

describe('a deletion the credential service does not take', () => {
  const key = ConfigKey.chatCompletionKey
  const entry = () => machine.credentials.entries.get(credential_name(key))

  it.each([
    ['an empty value stored', (store: Started['store']) => store.updateConfig(key, '')],
    ['a removal of the key', (store: Started['store']) => store.deleteConfigByKeys([key, ConfigKey.accountAuth])],
  ])('through %s is told once and logged, and no later start uses the credential', async (_way, remove) => {
    const { store } = await machine.start()
    await store.updateConfig(key, 'sk-old')
    await store.updateConfig(ConfigKey.accountAuth, auth)
    machine.credentials.refusingDeletes = true
    await remove(store)
    await store.updateConfig(ConfigKey.accountAuth, null)
    expect(machine.toasts).toEqual([CREDENTIAL_DELETE_FAILED_TOAST])
    expect(machine.log.lines.filter((l) => l.level === LogLevel.Warn && l.message.includes(`凭据服务未能删除凭据，下次启动时再次删除：${key}`))).toHaveLength(1)

    // Still refused at the next start: not loaded, told again.
    let next = await machine.start()
    expect(next.map[key] ?? null).toBeNull()
    expect(next.map[ConfigKey.accountAuth] ?? null).toBeNull()
    expect(machine.toasts).toEqual([CREDENTIAL_DELETE_FAILED_TOAST])
    expect(entry()).toBe('"sk-old"')

    // A key typed anew is owed no deletion; the other is deleted by the start once the service
    // takes it, and nothing more is owed.
    await next.store.updateConfig(key, 'sk-new')
    machine.credentials.refusingDeletes = false
    next = await machine.start()
    expect(next.map[key]).toBe('sk-new')
    expect(next.map[ConfigKey.accountAuth] ?? null).toBeNull()
    expect(machine.credentials.entries.has(credential_name(ConfigKey.accountAuth))).toBe(false)
    expect(next.persistence.owedDeletions).toEqual([])
    expect(machine.file.snapshot()).not.toHaveProperty(OWED_DELETIONS_KEY)
  })

  it('never answered before the program ends, the credential is not used again', async () => {
    const { store } = await machine.start()
    await store.updateConfig(key, 'sk-old')
    machine.credentials.holding = true
    void store.updateConfig(key, null)
    await settle()
    machine.credentials.holding = false
    const { map } = await machine.start()
    expect(map[key] ?? null).toBeNull()
  })
})

describe('a backup of a credential', () => {
  it('waits for the start\'s late lookup, and when it cannot read the credential store its restore leaves the entry alone', async () => {
    const first = await machine.start()
    await first.store.updateConfig(ConfigKey.accountAuth, auth)
    machine.credentials.holding = true
    const { store } = await machine.start([], 'c'.repeat(32), 1)
    expect(store.config[ConfigKey.accountAuth] ?? null).toBeNull()
    vi.spyOn(machine.credentials, 'get').mockRejectedValueOnce(new Error('credential service did not answer'))
    const backup = store.backupCredential(ConfigKey.accountAuth)
    machine.credentials.release()
    const before = await backup
    await store.restoreCredential(before)
    expect(store.config[ConfigKey.accountAuth]).toEqual(auth)
    expect(JSON.parse(machine.credentials.entries.get(credential_name(ConfigKey.accountAuth))!)).toEqual(auth)
  })
})

describe('clearing the credentials', () => {
  const saved = Object.fromEntries(CREDENTIAL_KEYS.map((key) => [key, `saved ${key}`]))
  const put_saved = () => {
    for (const [key, value] of Object.entries(saved)) machine.put_credential(key, value)
  }

  // However the start came by its credentials, every entry goes, and nothing comes back.
  it.each([
    ['loaded', async () => machine.start()],
    ['still being looked up', async () => {
      machine.credentials.holding = true
      const started = await machine.start([], 'c'.repeat(32), 1)
      expect(started.persistence.pendingCredentials).toHaveLength(CREDENTIAL_KEYS.length)
      return started
    }],
    ['stored for a file set aside', async () => {
      machine.stores.damaged.add(CONFIG_FILE)
      return machine.start()
    }],
  ])('deletes every entry when they are %s', async (_how, start) => {
    await machine.start()
    put_saved()
    const { store } = await start()
    const clearing = store.clearCredentials()
    machine.credentials.release()
    await clearing
    store.setConfig(defaultConfig())
    await settle()
    expect(machine.credentials.entries.size).toBe(0)
    for (const key of CREDENTIAL_KEYS) expect(store.config[key] ?? null).toBeNull()
    expect(machine.file.snapshot()).not.toHaveProperty(OWED_DELETIONS_KEY)
    expect((await machine.start()).map).not.toHaveProperty(ConfigKey.chatCompletionKey)
  })

  it('rejects when the credential service keeps them, and the next start uses none of them', async () => {
    const first = await machine.start()
    for (const [key, value] of Object.entries(saved)) await first.store.updateConfig(key, value)
    const { store } = await machine.start()
    machine.credentials.refusingDeletes = true
    await expect(store.clearCredentials()).rejects.toThrow(CredentialsNotCleared)
    const { map } = await machine.start()
    for (const key of CREDENTIAL_KEYS) expect(map[key] ?? null).toBeNull()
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
