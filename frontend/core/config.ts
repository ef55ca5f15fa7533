// The configuration: one flat key/value file ".config" with dotted keys, its defaults, the
// version key with its migrations, and the loader `ConfigPersistence`.
//
// Credentials (the four "auth" keys and the chat-completion key) live in the same in-memory map
// as every other key but are persisted in the platform's credential store, never in ".config".
//
// A ".config" that could not be read is set aside by the store plugin, and the start goes on with
// the first-run settings. That start is not a new installation: the credential store's entries
// belong to the file set aside, and the new file names them under WITHHELD_CREDENTIALS_KEY. A
// withheld entry is neither loaded nor deleted (the set-aside file, brought back as ".config",
// has no such key and loads them again) until the user stores a new value for its key or clears
// the data.
import { v7 as uuidv7 } from 'uuid'
import { notPlayingAudio as notPlayingAudioRecord, type AudioRecord } from '../library-db/records'
import type { CredentialStore } from '../host/credentials'
import type { Logger } from '../host/log'
import type { KeyValueStore, KeyValueStoreOpener } from '../host/store'
import { dropped } from '../host/log'

export const CONFIG_FILE = '.config'

export const ConfigKey = {
  ver: 'ver',
  clientId: 'clientId',
  account: 'account',
  accountAuth: 'account.auth',
  localSource: 'audio.source.localSource',
  aliyunAuth: 'audio.source.remoteSource.aliyunDrive.auth',
  aliyunDriveId: 'audio.source.remoteSource.aliyunDrive.driveId',
  aliyunBackupDriveId: 'audio.source.remoteSource.aliyunDrive.backupDriveId',
  aliyunResourceDriveId: 'audio.source.remoteSource.aliyunDrive.resourceDriveId',
  aliyunSelected: 'audio.source.remoteSource.aliyunDrive.selected',
  baiduAuth: 'audio.source.remoteSource.baiduDrive.auth',
  baiduSelected: 'audio.source.remoteSource.baiduDrive.selected',
  webdavAuth: 'audio.source.remoteSource.webdavDrive.auth',
  webdavSelected: 'audio.source.remoteSource.webdavDrive.selected',
  playing: 'player.playing',
  playMode: 'player.playMode',
  volume: 'player.volume',
  cacheMode: 'cache.cacheMode',
  cacheLimit: 'cache.limit',
  theme: 'theme',
  // The chat-completion service's key for the file-name parse; no built-in value.
  chatCompletionKey: 'scrape.chatCompletion.key',
} as const

export const CREDENTIAL_KEYS: readonly string[] = [
  ConfigKey.accountAuth,
  ConfigKey.aliyunAuth,
  ConfigKey.baiduAuth,
  ConfigKey.webdavAuth,
  ConfigKey.chatCompletionKey,
]

// Names of the credential-store entries; the prefix keeps them apart from any other entry.
export function credential_name(key: string): string {
  return `corvelin.config:${key}`
}

export interface AccountInfo {
  accountId: string
  username: string
  uuid: string
}

export interface AccountAuth {
  token: string
  refreshToken: string
  tokenExpire: unknown
  refreshTokenExpire: unknown
}

export interface AliyunDriveAuth {
  access_token: string
  refresh_token: string
  expires_in: number
}

export interface BaiduDriveAuth {
  access_token: string
  refresh_token: string
  expires_in: number
  scope: string
}

export interface WebdavDriveAuth {
  name: string
  protocol: string
  addr: string
  port: number | string
  username?: string
  password?: string
  path: string
}

// One chosen folder as the drive pickers record it: Aliyun Drive's with its driveId, WebDAV's
// with the href as listed.
export interface SelectedFolder {
  fileId: string | number
  path: string
  driveId?: string
  rawPath?: string
}

export interface VolumeSetting {
  volume: number
  isMute: boolean
}

// The library's song record as far as the configuration needs it ("player.playing").
export type { AudioRecord }

export type ConfigMap = Record<string, unknown>

export interface ConfigMigration {
  ver: number
  migration: {
    add?: Record<string, unknown>
    modified?: Array<{ source: string; target: string }>
    remove?: string[]
  }
}

// Empty in this version; a new entry brings existing files to its ver.
export const configMigrations: ConfigMigration[] = []

// Fresh objects on every call: callers edit what they get, and the defaults must not follow.
export function guestAccount(): AccountInfo {
  return { accountId: 'guest', username: 'Guest', uuid: 'guest' }
}

export function notPlayingAudio(): AudioRecord {
  return structuredClone(notPlayingAudioRecord)
}

export function new_client_id(): string {
  return uuidv7().replace(/-/g, '')
}

// Made once per start: every default map of this start carries the same clientId.
let startClientId: string | null = null

export function start_client_id(): string {
  startClientId ??= new_client_id()
  return startClientId
}

// The twenty defaults, a new map (and new records inside it) on every call.
export function defaultConfig(): ConfigMap {
  return {
    [ConfigKey.ver]: 0,
    [ConfigKey.clientId]: start_client_id(),
    [ConfigKey.account]: guestAccount(),
    [ConfigKey.accountAuth]: null,
    [ConfigKey.localSource]: null,
    [ConfigKey.aliyunAuth]: null,
    [ConfigKey.aliyunDriveId]: null,
    [ConfigKey.aliyunBackupDriveId]: null,
    [ConfigKey.aliyunResourceDriveId]: null,
    [ConfigKey.aliyunSelected]: null,
    [ConfigKey.baiduAuth]: null,
    [ConfigKey.baiduSelected]: null,
    [ConfigKey.webdavAuth]: null,
    [ConfigKey.webdavSelected]: null,
    [ConfigKey.playing]: notPlayingAudio(),
    [ConfigKey.playMode]: 'LIST_LOOP',
    [ConfigKey.volume]: { volume: 100, isMute: false },
    [ConfigKey.cacheMode]: 'LIMIT',
    [ConfigKey.cacheLimit]: 5,
    [ConfigKey.theme]: 'DARK',
  }
}

// Empty values are not stored: writing one deletes the key.
export function is_empty_value(value: unknown): boolean {
  return value === undefined || value === null || value === false || value === 0 || value === ''
}

function is_credential_key(key: string): boolean {
  return CREDENTIAL_KEYS.includes(key)
}

function describe(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

// How long a start waits for the credential service, for all keys together.
export const CREDENTIAL_WAIT_MS = 3000

export interface ConfigPersistenceDeps {
  stores: KeyValueStoreOpener
  credentials: CredentialStore
  log: Logger
  // Tells the user of a failure (a short message over the page).
  errorToast: (message: string) => void
  migrations?: ConfigMigration[]
  defaults?: () => ConfigMap
  credentialWaitMs?: number
}

// An answer of the credential store, kept as a value so that it can wait past the start.
type CredentialAnswer<T> = { value: T } | { error: unknown }
const LATE = Symbol('late')

function answer_of<T>(call: Promise<T>): Promise<CredentialAnswer<T>> {
  return call.then(
    (value) => ({ value }),
    (error: unknown) => ({ error }),
  )
}

// What the user is told, once per start, when ".config" does not take a change.
export const SAVE_FAILED_TOAST = '设置无法保存到配置文件，本次的更改在重启后会丢失'
// And, once per start, when the credential service does not take a credential.
export const CREDENTIAL_SAVE_FAILED_TOAST = '凭据无法保存到系统的凭据服务，本次的更改在重启后会丢失'

// The key of ".config" listing the credential keys whose entries belong to a settings file set
// aside; it never enters the in-memory map.
export const WITHHELD_CREDENTIALS_KEY = 'credentials.withheld'

// The credential service did not delete the entries of these keys.
export class CredentialsNotCleared extends Error {
  constructor(readonly keys: string[]) {
    super(`凭据服务未能删除凭据：${keys.join(' ')}`)
    this.name = 'CredentialsNotCleared'
  }
}

// A start whose ".config" was set aside; `file` is the name it was moved to in the data folder
// (null when the store plugin did not say).
export interface SetAside {
  file: string | null
}

function aside_file(reason: string): string | null {
  return /moved aside to (.+)$/.exec(reason)?.[1]?.trim() || null
}

// What the credential store held for a key before a change that may have to be undone.
export interface CredentialBackup {
  key: string
  // The entry's text, null for none; undefined when the credential service did not answer.
  secret: string | null | undefined
  // The in-memory value, which stands when the service did not answer.
  value: unknown
  withheld: boolean
}

export class ConfigPersistence {
  private m_store: KeyValueStore | null = null
  private m_told_save_failed = false
  private m_told_credential_failed = false
  private m_setAside: SetAside | null = null
  // Credential keys whose entries belong to a settings file set aside (see the top of the file).
  private m_withheld = new Set<string>()
  // The start's lookups that had not answered when it stopped waiting, until they have.
  private readonly m_lookups = new Map<string, Promise<void>>()
  private m_loaded: ConfigMap | null = null
  private readonly m_migrations: ConfigMigration[]
  private readonly m_defaults: () => ConfigMap
  private readonly m_credentialWaitMs: number
  // Credential keys whose lookup had not answered when the start stopped waiting: absent for now,
  // not known to be absent. A write of the key (updateConfigByKey, a deletion) settles it.
  private readonly m_pending = new Set<string>()
  // Credential keys still in the file because their move into the credential store failed or
  // answered late: the first value stored for one takes it out of the file, so that the next
  // start does not move the old one over it.
  private readonly m_leftInFile = new Set<string>()
  private m_lateTarget: (() => ConfigMap) | null = null

  constructor(private readonly m_deps: ConfigPersistenceDeps) {
    this.m_migrations = m_deps.migrations ?? configMigrations
    this.m_defaults = m_deps.defaults ?? defaultConfig
    this.m_credentialWaitMs = m_deps.credentialWaitMs ?? CREDENTIAL_WAIT_MS
  }

  // The map that init() loaded or setConfig() last handed over; null before init().
  get loaded(): ConfigMap | null {
    return this.m_loaded
  }

  // The credential keys whose lookup has still not answered.
  get pendingCredentials(): string[] {
    return [...this.m_pending]
  }

  // Set when this start found ".config" unreadable and began again from the first-run settings.
  get setAside(): SetAside | null {
    return this.m_setAside
  }

  get withheldCredentials(): string[] {
    return [...this.m_withheld]
  }

  // Where a lookup that answers after the start's wait puts its value (only into a key that is
  // still empty there): the loaded map until the store "config" names its own.
  deliver_late_credentials_to(target: () => ConfigMap): void {
    this.m_lateTarget = target
  }

  // Opens ".config" and loads it. A failing store plugin rejects (start-up stops); a failing
  // credential store only costs the credentials, which then count as absent, and one that does
  // not answer costs the start CREDENTIAL_WAIT_MS at most.
  async init(): Promise<ConfigMap> {
    const store = await this.open_store()
    this.m_store = store
    const entries = await store.entries()

    if (entries.length === 0) {
      const defaults = this.m_defaults()
      for (const [key, value] of Object.entries(defaults)) {
        store.set(key, value ?? null).catch(dropped('写入默认配置失败：'))
      }
      if (this.m_setAside) {
        this.m_withheld = new Set(CREDENTIAL_KEYS)
        this.write_withheld().catch(dropped('写入凭据归属失败：'))
      } else {
        // Entries left over from an earlier installation would sign the fresh guest in.
        for (const key of CREDENTIAL_KEYS) {
          this.m_deps.credentials.delete(credential_name(key)).catch(dropped('删除遗留凭据失败：'))
        }
      }
      this.m_loaded = defaults
      return defaults
    }

    const map: ConfigMap = Object.fromEntries(entries)
    const withheld = map[WITHHELD_CREDENTIALS_KEY]
    delete map[WITHHELD_CREDENTIALS_KEY]
    if (Array.isArray(withheld)) this.m_withheld = new Set(CREDENTIAL_KEYS.filter((key) => withheld.includes(key)))
    await this.load_credentials(map)
    await this.migrate(map)
    this.m_loaded = map
    return map
  }

  // The store plugin moves a damaged file aside and rejects that load; the next load finds no
  // file, so the start goes on with the first-run settings. A plugin that fails again stops the
  // start.
  private async open_store(): Promise<KeyValueStore> {
    try {
      return this.reporting(await this.m_deps.stores.open(CONFIG_FILE))
    } catch (reason) {
      this.m_deps.log.warn(`配置文件无法读取，按首次启动继续：${String(reason)}`)
      const store = this.reporting(await this.m_deps.stores.open(CONFIG_FILE))
      this.m_setAside = { file: aside_file(describe(reason)) }
      return store
    }
  }

  private write_withheld(): Promise<unknown> {
    if (this.m_withheld.size === 0) return this.store().delete(WITHHELD_CREDENTIALS_KEY)
    return this.store().set(WITHHELD_CREDENTIALS_KEY, [...this.m_withheld])
  }

  // The store with its writes watched: each failed one is logged and the user told once per
  // start, also when the caller goes on without it; the caller still sees the rejection.
  private reporting(store: KeyValueStore): KeyValueStore {
    const watched = <T>(write: Promise<T>): Promise<T> =>
      write.catch((error: unknown) => {
        this.m_deps.log.warn(`配置文件写入失败：${describe(error)}`)
        if (!this.m_told_save_failed) {
          this.m_told_save_failed = true
          this.m_deps.errorToast(SAVE_FAILED_TOAST)
        }
        throw error
      })
    return {
      entries: () => store.entries(),
      get: (key) => store.get(key),
      set: (key, value) => watched(store.set(key, value)),
      delete: (key) => watched(store.delete(key)),
      save: () => watched(store.save()),
    }
  }

  // Every key at once, under one wait for all of them: a credential service that owns its bus
  // name but does not answer (a keyring waiting on its unlock prompt) must not hold the start up
  // for its time-outs. What has not answered by then goes on as without a credential service,
  // and a lookup's later answer is applied when it comes.
  private async load_credentials(map: ConfigMap): Promise<void> {
    let timer: ReturnType<typeof setTimeout> | undefined
    const waited = new Promise<typeof LATE>((resolve) => {
      timer = setTimeout(() => resolve(LATE), this.m_credentialWaitMs)
    })
    const late: string[] = []
    await Promise.all(
      CREDENTIAL_KEYS.map(async (key) => {
        if ((await this.load_credential(map, key, waited)) === LATE) late.push(key)
      }),
    )
    clearTimeout(timer)
    if (late.length > 0) {
      this.m_deps.log.warn(`凭据服务 ${this.m_credentialWaitMs} ms 内未应答，暂按不可用继续：${late.join(' ')}`)
    }
  }

  private async load_credential(map: ConfigMap, key: string, waited: Promise<typeof LATE>): Promise<typeof LATE | void> {
    if (this.m_withheld.has(key)) return
    const name = credential_name(key)
    const inFile = map[key]
    if (inFile !== undefined && inFile !== null) {
      // A file from before credentials moved out: keep the value, move it into the credential
      // store, and drop it from the file only once the credential store holds it, within the
      // start's wait (a late answer leaves the file as it is: the next start moves it again).
      this.m_leftInFile.add(key)
      const moved = await Promise.race([answer_of(this.m_deps.credentials.set(name, JSON.stringify(inFile))), waited])
      if (moved === LATE) return LATE
      try {
        if ('error' in moved) throw moved.error
        await this.store().delete(key)
        this.m_leftInFile.delete(key)
      } catch (error) {
        this.m_deps.log.warn(`凭据服务不可用，凭据暂留配置文件：${key} ${describe(error)}`)
      }
      return
    }
    const lookup = answer_of(this.m_deps.credentials.get(name))
    const found = await Promise.race([lookup, waited])
    if (found === LATE) {
      this.m_pending.add(key)
      this.m_lookups.set(
        key,
        lookup.then((answer) => {
          this.m_lookups.delete(key)
          this.take_late_credential(map, key, answer)
        }),
      )
      return LATE
    }
    if ('error' in found) {
      this.m_deps.log.warn(`凭据服务不可用，按未保存处理：${key} ${describe(found.error)}`)
      return
    }
    this.take_credential(map, key, found.value)
  }

  private take_credential(map: ConfigMap, key: string, secret: string | null): void {
    if (secret === null) return
    try {
      map[key] = JSON.parse(secret)
    } catch {
      this.m_deps.log.warn(`凭据内容无法解析，按未保存处理：${key}`)
    }
  }

  // Applied only to a key nobody has written since the start stopped waiting, and only where the
  // store still has no value for it (the user information may have filled it meanwhile).
  private take_late_credential(map: ConfigMap, key: string, answer: CredentialAnswer<string | null>): void {
    if (!this.m_pending.delete(key)) return
    if ('error' in answer) {
      dropped(`凭据迟到的读取失败：${key} `)(answer.error)
      return
    }
    const target = this.m_lateTarget?.() ?? map
    if (!is_empty_value(target[key])) return
    this.take_credential(target, key, answer.value)
    if (!is_empty_value(target[key])) this.m_deps.log.info(`凭据服务已应答，读取凭据：${key}`)
  }

  private async migrate(map: ConfigMap): Promise<void> {
    // A file without "ver" (cleared data writes 0, which counts as empty) is at version 0.
    const ver = typeof map[ConfigKey.ver] === 'number' ? (map[ConfigKey.ver] as number) : 0
    const pending = this.m_migrations.filter((m) => m.ver > ver).sort((a, b) => a.ver - b.ver)
    for (const { ver: target, migration } of pending) {
      map[ConfigKey.ver] = target
      await this.updateConfigByKey(ConfigKey.ver, target)
      for (const [key, value] of Object.entries(migration.add ?? {})) {
        map[key] = value
        await this.updateConfigByKey(key, value)
      }
      for (const { source, target: to } of migration.modified ?? []) {
        const value = map[source]
        delete map[source]
        await this.remove_key(source)
        map[to] = value
        await this.updateConfigByKey(to, value)
      }
      for (const key of migration.remove ?? []) {
        delete map[key]
        await this.remove_key(key)
      }
    }
  }

  private store(): KeyValueStore {
    if (!this.m_store) throw new Error('配置尚未加载')
    return this.m_store
  }

  // The credential goes first: should the file write fail after it, the user is signed out
  // at the next start rather than still signed in. A withheld entry is not this file's to delete.
  private async remove_key(key: string): Promise<void> {
    if (is_credential_key(key)) {
      this.m_pending.delete(key)
      if (!this.m_withheld.has(key)) await this.delete_credential(key)
    }
    await this.store().delete(key)
  }

  // The value stays in memory for this run; the user is told once per start.
  private credential_not_saved(key: string, error: unknown): void {
    this.m_deps.log.warn(`凭据服务不可用，凭据仅保留到本次退出：${key} ${describe(error)}`)
    if (this.m_told_credential_failed) return
    this.m_told_credential_failed = true
    this.m_deps.errorToast(CREDENTIAL_SAVE_FAILED_TOAST)
  }

  private async delete_credential(key: string): Promise<void> {
    try {
      await this.m_deps.credentials.delete(credential_name(key))
    } catch (error) {
      this.m_deps.log.warn(`凭据服务不可用，无法删除凭据：${key} ${describe(error)}`)
    }
  }

  // Stores a non-empty value under the key and deletes the key for an empty one. Credential
  // keys go to the credential store; without one the value lives in memory for this run only.
  async updateConfigByKey(key: string, value: unknown): Promise<void> {
    if (is_empty_value(value)) {
      await this.remove_key(key)
      return
    }
    if (!is_credential_key(key)) {
      await this.store().set(key, value)
      return
    }
    // Written meanwhile: the late answer no longer applies.
    this.m_pending.delete(key)
    try {
      await this.m_deps.credentials.set(credential_name(key), JSON.stringify(value))
    } catch (error) {
      this.credential_not_saved(key, error)
      return
    }
    // The entry is this file's now.
    if (this.m_withheld.delete(key)) await this.write_withheld()
    if (this.m_leftInFile.delete(key)) await this.store().delete(key)
  }

  // What the credential store holds for the key, for restore_credential(). A lookup of the
  // start's that has not answered yet is waited for first: what the start did not get is not
  // known to be absent. `value` is the in-memory value now.
  async backup_credential(key: string, value: unknown): Promise<CredentialBackup> {
    await this.m_lookups.get(key)
    let secret: string | null | undefined
    try {
      secret = await this.m_deps.credentials.get(credential_name(key))
    } catch (error) {
      dropped(`凭据无法读取：${key} `)(error)
    }
    return { key, secret, value, withheld: this.m_withheld.has(key) }
  }

  // Puts back what backup_credential() found (no entry when there was none; a withheld entry
  // withheld again) and answers the value memory is to hold. When the credential service had not
  // answered, the in-memory value of then is stored again instead.
  async restore_credential(backup: CredentialBackup): Promise<unknown> {
    const { key, secret } = backup
    if (secret === undefined) {
      await this.updateConfigByKey(key, backup.value)
      return backup.value
    }
    this.m_pending.delete(key)
    if (secret === null) await this.delete_credential(key)
    else await this.m_deps.credentials.set(credential_name(key), secret).catch((error: unknown) => this.credential_not_saved(key, error))
    if (backup.withheld) {
      this.m_withheld.add(key)
      await this.write_withheld()
      return null
    }
    const restored: ConfigMap = {}
    this.take_credential(restored, key, secret)
    return restored[key] ?? null
  }

  // Deletes every credential entry the program keeps: loaded, still being looked up or withheld.
  // A lookup that answers later brings nothing back. Rejects, naming the keys, when the credential
  // service did not take every deletion; an entry left there that was withheld stays withheld.
  async clear_credentials(): Promise<void> {
    this.m_pending.clear()
    const withheld = this.m_withheld
    const results = await Promise.allSettled(CREDENTIAL_KEYS.map((key) => this.m_deps.credentials.delete(credential_name(key))))
    const failed = CREDENTIAL_KEYS.filter((_, i) => results[i].status === 'rejected')
    this.m_withheld = new Set(failed.filter((key) => withheld.has(key)))
    const inFile = [...this.m_leftInFile]
    this.m_leftInFile.clear()
    await Promise.all([this.write_withheld(), ...inFile.map((key) => this.store().delete(key))])
    if (failed.length === 0) return
    for (const [i, key] of CREDENTIAL_KEYS.entries()) {
      const result = results[i]
      if (result.status === 'rejected') this.m_deps.log.warn(`凭据服务未能删除凭据：${key} ${describe(result.reason)}`)
    }
    throw new CredentialsNotCleared(failed)
  }

  // Takes the map as the loaded configuration and writes every entry; a failure has been
  // reported by the store's watch and goes no further. The empty value of a credential whose
  // lookup has not answered is what the start did not get, not the user's choice, and is left out.
  updateConfig(map: ConfigMap): void {
    this.m_loaded = map
    for (const [key, value] of Object.entries(map)) {
      if (this.m_pending.has(key) && is_empty_value(value)) continue
      this.updateConfigByKey(key, value).catch(dropped('保存配置失败：'))
    }
  }

  async deleteConfigByKeys(keys: string[]): Promise<void> {
    await Promise.all(keys.map((key) => this.remove_key(key)))
  }
}

// The one shared instance, set up by the start-up before anything reads the configuration.
let shared: ConfigPersistence | null = null

export function install_config_persistence(persistence: ConfigPersistence): void {
  shared = persistence
}

export function configPersistence(): ConfigPersistence {
  if (!shared) throw new Error('配置存储尚未创建')
  return shared
}

export async function loadConfig(persistence: ConfigPersistence = configPersistence()): Promise<ConfigMap> {
  return persistence.init()
}
