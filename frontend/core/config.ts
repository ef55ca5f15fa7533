// The configuration: one flat key/value file ".config" with dotted keys, its defaults, the
// version key with its migrations, and the loader `ConfigPersistence`.
//
// Credentials (the four "auth" keys and the chat-completion key) live in the same in-memory map
// as every other key but are persisted in the platform's credential store, never in ".config".
//
// Each credential entry belongs to the ".config" that stored it. Every ".config" carries an id
// of its own (FILE_ID_KEY, kept out of the in-memory map), written first and awaited before any
// other entry of a new file, and each entry records the id of the file that stored it; a start
// loads an entry only where the ids match. An entry written before files had ids belongs to a
// ".config" that has none, so such a file keeps its sign-ins. Storing a value replaces the key's
// entry whoever stored it; a file deletes only its own entry (another file's stays for that
// file, should it come back), and clearing the data deletes them all.
//
// A ".config" that could not be read, or that holds nothing, is set aside by the store plugin,
// and the start goes on with the first-run settings in a new file with a new id: the entries stay
// with the file set aside, which loads them again once it is renamed back. Only a data folder with
// neither a ".config" nor a copy set aside is a new installation, whose start deletes the entries
// left from an earlier one.
//
// A deletion the credential service does not take is told and recorded in ".config"
// (OWED_DELETIONS_KEY, out of the map, written before the service is asked): a later start
// deletes the entry before anything loads it, and a key whose deletion is still owed is not
// loaded.
import { v7 as uuidv7 } from 'uuid'
import { notPlayingAudio as notPlayingAudioRecord, type AudioRecord } from '../library-db/records'
import type { CredentialEntry, CredentialStore } from '../host/credentials'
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
// And, once per start, when it does not delete one.
export const CREDENTIAL_DELETE_FAILED_TOAST = '凭据无法从系统的凭据服务删除，已删除的凭据不再使用，下次启动时再次删除'

// The key of ".config" holding the file's own id; it never enters the in-memory map.
export const FILE_ID_KEY = 'config.fileId'
// The key of ".config" that stands while a new file's first-run write is under way: a file that
// still has it was cut short (a crash, a power cut) and takes the first-run settings again. It
// never enters the in-memory map.
export const FIRST_RUN_KEY = 'config.firstRunPending'
// The key of ".config" listing the credential keys whose entry this file still has to delete; it
// never enters the in-memory map.
export const OWED_DELETIONS_KEY = 'credentials.deletionsOwed'

// The id of a new ".config": 32 lower-case hex digits.
export function new_file_id(): string {
  return uuidv7().replace(/-/g, '')
}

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
  // The key's entry, whichever file stored it; null for none; undefined when the credential
  // service could not be read.
  entry: CredentialEntry | null | undefined
  // The in-memory value once the start's lookup had answered, which memory holds again when the
  // entry could not be read.
  value: unknown
  // Whether this file still owed the entry's deletion.
  owed: boolean
}

export class ConfigPersistence {
  private m_store: KeyValueStore | null = null
  private m_told_save_failed = false
  private m_told_credential_failed = false
  private m_told_delete_failed = false
  private m_setAside: SetAside | null = null
  // The id of the loaded ".config"; null for a file from before files had ids.
  private m_fileId: string | null = null
  // Credential keys whose entry this file has still to delete (see the top of the file).
  private m_owed = new Set<string>()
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

  // The loaded file's id (null for a file from before files had ids); null before init().
  get fileId(): string | null {
    return this.m_fileId
  }

  // The credential keys whose deletion this file still owes.
  get owedDeletions(): string[] {
    return [...this.m_owed]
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
    const map: ConfigMap = Object.fromEntries(await store.entries())
    const id = map[FILE_ID_KEY]
    const owed = map[OWED_DELETIONS_KEY]
    const cutShort = FIRST_RUN_KEY in map
    delete map[FILE_ID_KEY]
    delete map[OWED_DELETIONS_KEY]
    delete map[FIRST_RUN_KEY]
    this.m_fileId = typeof id === 'string' && id !== '' ? id : null
    if (Array.isArray(owed)) this.m_owed = new Set(CREDENTIAL_KEYS.filter((key) => owed.includes(key)))

    // No file, or one whose first-run write was cut short after its id.
    if (Object.keys(map).length === 0 || cutShort) return this.first_run(store, id === undefined)

    await this.load_credentials(map)
    await this.migrate(map)
    this.m_loaded = map
    return map
  }

  private async first_run(store: KeyValueStore, newFile: boolean): Promise<ConfigMap> {
    const defaults = this.m_defaults()
    this.m_loaded = defaults
    if (newFile) {
      if (await this.new_installation()) {
        // Entries left over from an earlier installation; a file with a new id would not load
        // them, but nothing should keep them.
        for (const key of CREDENTIAL_KEYS) {
          this.m_deps.credentials.delete(credential_name(key)).catch(dropped('删除遗留凭据失败：'))
        }
      }
      this.m_fileId = new_file_id()
      try {
        await Promise.all([store.set(FILE_ID_KEY, this.m_fileId), store.set(FIRST_RUN_KEY, true)])
      } catch {
        // Reported by the store's watch. No default goes to the file before its id does: a file
        // without one would own the entries of a file from before ids.
        return defaults
      }
    } else {
      store.set(FIRST_RUN_KEY, true).catch(dropped('写入首次启动标记失败：'))
    }
    const writes = Object.entries(defaults).map(([key, value]) => store.set(key, value ?? null))
    // Once every default is in the file, the first run is complete.
    void Promise.all(writes).then(
      () => store.delete(FIRST_RUN_KEY).catch(dropped('删除首次启动标记失败：')),
      dropped('写入默认配置失败：'),
    )
    return defaults
  }

  // Only a data folder with neither a ".config" nor a copy of one set aside is new: the entries
  // in the credential store may belong to a copy set aside.
  private async new_installation(): Promise<boolean> {
    if (this.m_setAside) return false
    try {
      return (await this.m_deps.stores.asides(CONFIG_FILE)).length === 0
    } catch (error) {
      this.m_deps.log.warn(`无法查看是否有保存的原设置文件，遗留凭据不删除：${describe(error)}`)
      return false
    }
  }

  // The store plugin moves a damaged (or empty) file aside and rejects that load; the next load
  // finds no file, so the start goes on with the first-run settings. A plugin that fails again
  // stops the start.
  private async open_store(): Promise<KeyValueStore> {
    const options = { emptyIsDamage: true }
    try {
      return this.reporting(await this.m_deps.stores.open(CONFIG_FILE, options))
    } catch (reason) {
      this.m_deps.log.warn(`配置文件无法读取，按首次启动继续：${String(reason)}`)
      const store = this.reporting(await this.m_deps.stores.open(CONFIG_FILE, options))
      this.m_setAside = { file: aside_file(describe(reason)) }
      return store
    }
  }

  private write_owed(): Promise<unknown> {
    const write = this.m_owed.size === 0 ? this.store().delete(OWED_DELETIONS_KEY) : this.store().set(OWED_DELETIONS_KEY, [...this.m_owed])
    // A failure has been reported by the store's watch.
    return write.catch(dropped('记录待删除凭据失败：'))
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
    const name = credential_name(key)
    if (this.m_owed.has(key)) {
      // Removed by the user at an earlier start: deleted before anything loads it, and not
      // loaded while its deletion is still owed.
      const deletion = this.delete_owned(key).then(async () => {
        if (this.m_owed.delete(key)) await this.write_owed()
      })
      const outcome = answer_of(deletion)
      const deleted = await Promise.race([outcome, waited])
      if (deleted === LATE) {
        void outcome.then((late) => {
          if ('error' in late) this.credential_not_deleted(key, late.error)
        })
        return LATE
      }
      if ('error' in deleted) this.credential_not_deleted(key, deleted.error)
      return
    }
    const inFile = map[key]
    if (inFile !== undefined && inFile !== null) {
      // A file from before credentials moved out: keep the value, move it into the credential
      // store, and drop it from the file only once the credential store holds it, within the
      // start's wait (a late answer leaves the file as it is: the next start moves it again).
      this.m_leftInFile.add(key)
      const moved = await Promise.race([answer_of(this.m_deps.credentials.set(name, JSON.stringify(inFile), this.m_fileId)), waited])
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
    const lookup = answer_of(this.m_deps.credentials.get(name, this.m_fileId))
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

  // Takes an entry stored by this file; another file's stays unused.
  private take_credential(map: ConfigMap, key: string, entry: CredentialEntry | null): void {
    if (entry === null) return
    if (entry.owner !== this.m_fileId) {
      this.m_deps.log.info(`凭据属于另一个设置文件，不使用：${key}`)
      return
    }
    try {
      map[key] = JSON.parse(entry.secret)
    } catch {
      this.m_deps.log.warn(`凭据内容无法解析，按未保存处理：${key}`)
    }
  }

  // Applied only to a key nobody has written since the start stopped waiting, and only where the
  // store still has no value for it (the user information may have filled it meanwhile).
  private take_late_credential(map: ConfigMap, key: string, answer: CredentialAnswer<CredentialEntry | null>): void {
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
  // at the next start rather than still signed in.
  private async remove_key(key: string): Promise<void> {
    if (is_credential_key(key)) {
      this.m_pending.delete(key)
      await this.delete_credential(key)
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

  private credential_not_deleted(key: string, error: unknown): void {
    this.m_deps.log.warn(`凭据服务未能删除凭据，下次启动时再次删除：${key} ${describe(error)}`)
    if (this.m_told_delete_failed) return
    this.m_told_delete_failed = true
    this.m_deps.errorToast(CREDENTIAL_DELETE_FAILED_TOAST)
  }

  // Deletes this file's entry of the key (another file's is that file's). The deletion is owed
  // until the service has taken it, recorded as soon as it is asked for, so that neither a
  // service that never answers nor an end of the program in between brings the value back.
  private async delete_credential(key: string): Promise<void> {
    await this.settle_deletion(key, this.delete_owned(key))
  }

  private delete_owned(key: string): Promise<void> {
    return this.m_deps.credentials.delete(credential_name(key), this.m_fileId)
  }

  // Records the deletion as owed at once, and as done once `deletion` has been taken; a refusal
  // is told and logged. The deletion is asked for by the caller before this records it, so that
  // it keeps its place among the credential calls.
  private async settle_deletion(key: string, deletion: Promise<void>): Promise<void> {
    const outcome = answer_of(deletion)
    const wasOwed = this.m_owed.has(key)
    this.m_owed.add(key)
    if (!wasOwed) await this.write_owed()
    const answer = await outcome
    if ('error' in answer) {
      this.credential_not_deleted(key, answer.error)
      return
    }
    if (this.m_owed.delete(key)) await this.write_owed()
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
      await this.m_deps.credentials.set(credential_name(key), JSON.stringify(value), this.m_fileId)
    } catch (error) {
      this.credential_not_saved(key, error)
      return
    }
    // The new entry replaced every entry of the key: nothing is owed any more.
    if (this.m_owed.delete(key)) await this.write_owed()
    if (this.m_leftInFile.delete(key)) await this.store().delete(key)
  }

  // What the credential store holds for the key, for restore_credential(). A lookup of the
  // start's that has not answered yet is waited for first, and only then is the in-memory value
  // taken (`value`, read then): what the start did not get is not known to be absent.
  async backup_credential(key: string, value: () => unknown): Promise<CredentialBackup> {
    await this.m_lookups.get(key)
    let entry: CredentialEntry | null | undefined
    try {
      entry = await this.m_deps.credentials.get(credential_name(key), this.m_fileId)
    } catch (error) {
      dropped(`凭据无法读取：${key} `)(error)
    }
    return { key, entry, value: value(), owed: this.m_owed.has(key) }
  }

  // Puts back what backup_credential() found, whichever file it belonged to (no entry when there
  // was none), and answers the value memory is to hold: the entry's when it is this file's. When
  // the credential store could not be read, the entry is left alone and memory holds what it held
  // at the backup.
  async restore_credential(backup: CredentialBackup): Promise<unknown> {
    const { key, entry } = backup
    if (entry === undefined) return backup.value
    this.m_pending.delete(key)
    const name = credential_name(key)
    if (entry === null) {
      // The change replaced the key's entry whoever had stored it: none is left.
      await this.settle_deletion(key, this.m_deps.credentials.delete(name))
      return null
    }
    try {
      await this.m_deps.credentials.set(name, entry.secret, entry.owner)
    } catch (error) {
      this.credential_not_saved(key, error)
    }
    if (backup.owed) {
      this.m_owed.add(key)
      await this.write_owed()
      return null
    }
    const restored: ConfigMap = {}
    this.take_credential(restored, key, entry)
    return restored[key] ?? null
  }

  // Deletes every credential entry there is, whichever file stored it: loaded, still being looked
  // up or another file's. A lookup that answers later brings nothing back. Rejects, naming the
  // keys, when the credential service did not take every deletion; those stay owed.
  async clear_credentials(): Promise<void> {
    this.m_pending.clear()
    const results = await Promise.allSettled(CREDENTIAL_KEYS.map((key) => this.m_deps.credentials.delete(credential_name(key))))
    const failed = CREDENTIAL_KEYS.filter((_, i) => results[i].status === 'rejected')
    for (const key of CREDENTIAL_KEYS) {
      if (failed.includes(key)) this.m_owed.add(key)
      else this.m_owed.delete(key)
    }
    const inFile = [...this.m_leftInFile]
    this.m_leftInFile.clear()
    await Promise.all([this.write_owed(), ...inFile.map((key) => this.store().delete(key))])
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
