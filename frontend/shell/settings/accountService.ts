// The account actions: login, logout, switching the database after an account change,
// clearing the guest's data and deleting the account. Each call makes a fresh instance; they
// share the stores and the parts made over the provided services (use_account_parts()).
import { excerpt, type Logger } from '../../host/log'
import { FavoriteRepository, clearDatabase, deleteDatabase, reopenDatabase, type FavoriteRecord } from '../../library-db'
import { use_api_client, use_host } from '../../core/services'
import { playback_account_parts, use_playback } from '../../playback'
import { use_sync_manager } from '../sync'
import {
  ConfigKey,
  defaultConfig,
  guestAccount,
  notPlayingAudio,
  type AccountAuth,
  type AccountInfo,
  type ConfigMap,
  type CredentialBackup,
} from '../../core/config'
import { stored_selection } from '../../core/stored_records'
import type { UserInfo } from '../startup'
import { clearing, PendingClear } from './library_clear'

export const AccountText = {
  cancelStarted: '开始删除账户',
} as const

export interface ConfigStoreLike {
  config: ConfigMap
  updateConfig(key: string, value: unknown): Promise<void>
  setConfig(map: ConfigMap): void
  backupCredential(key: string): Promise<CredentialBackup>
  restoreCredential(backup: CredentialBackup): Promise<void>
  clearCredentials(): Promise<void>
}

export interface FavoriteStoreLike {
  favorites: FavoriteRecord[]
  clear(): void
}

// What the account actions drive besides the stores.
export interface AccountParts {
  api: { get<T>(path: string): Promise<T>; delete<T>(path: string): Promise<T> }
  favoriteRepository: { queryFavorites(): Promise<FavoriteRecord[]> }
  database: { reopen(accountId: string): Promise<unknown>; delete(accountId: string): Promise<void>; clear(accountId: string): Promise<void> }
  // Stops playback (the audio manager's reset).
  player: { reset(): Promise<void> }
  // The play-order controller: reload the queue of the open database, or empty it.
  queue: { reInit(): Promise<void>; empty(): Promise<void> }
  // Replication of the signed-in account.
  sync: { start(): Promise<void>; stop(): void }
  // The mark of a clear under way (in its own store file).
  clearMark: PendingClear
  log: Logger
}

// The parts that come from the services; the library's own are made here.
export type GivenAccountParts = Pick<AccountParts, 'api' | 'player' | 'queue' | 'sync' | 'clearMark' | 'log'>

export function account_parts(given: GivenAccountParts): AccountParts {
  return {
    favoriteRepository: new FavoriteRepository(),
    database: { reopen: reopenDatabase, delete: deleteDatabase, clear: clearDatabase },
    ...given,
  }
}

// The parts over the provided back-end client, host, playback and replication (in a component's
// set-up).
export function use_account_parts(): AccountParts {
  const host = use_host()
  return account_parts({
    api: use_api_client(),
    log: host.log,
    clearMark: new PendingClear(host.stores),
    sync: use_sync_manager(),
    ...playback_account_parts(use_playback()),
  })
}

function reason_json(reason: unknown): string {
  if (reason instanceof Error) return excerpt(JSON.stringify({ name: reason.name, message: reason.message }))
  return excerpt(JSON.stringify(reason) ?? String(reason))
}

// Keys a logout forgets; the Aliyun backup and resource drive ids, WebDAV, the local folder
// and the player and cache settings stay.
export const LOGOUT_FORGETS = [
  ConfigKey.aliyunAuth,
  ConfigKey.aliyunDriveId,
  ConfigKey.aliyunSelected,
  ConfigKey.baiduAuth,
  ConfigKey.baiduSelected,
] as const

export class AccountService {
  constructor(
    readonly configStore: ConfigStoreLike,
    readonly favoriteStore: FavoriteStoreLike,
    private readonly m_parts: AccountParts,
  ) {}

  get favoriteRepository() {
    return this.m_parts.favoriteRepository
  }

  // Signs in with the tokens of the web login. The tokens count only once the back end has
  // answered with the user: when the user information cannot be had, what the credential store
  // held before comes back, so the guest is never left holding someone else's tokens (and a
  // later "注销" cannot act on the guest's library), and a saved sign-in is never lost to it.
  async login(token: string, refreshToken: string, tokenExpire: unknown, refreshTokenExpire: unknown): Promise<void> {
    const store = this.configStore
    const before = await store.backupCredential(ConfigKey.accountAuth)
    const auth: AccountAuth = { token, refreshToken, tokenExpire, refreshTokenExpire }
    await store.updateConfig(ConfigKey.accountAuth, auth)
    let info: UserInfo
    try {
      info = await this.m_parts.api.get<UserInfo>('/sys/v2/user_info')
    } catch (reason) {
      await store.restoreCredential(before)
      this.m_parts.log.info('登录失败：' + reason_json(reason))
      throw reason
    }
    const account: AccountInfo = { accountId: info.accountId, uuid: info.uuid, username: info.username }
    await store.updateConfig(ConfigKey.account, account)
    const aliyun = info.aliyunDriveAudioSource
    if (aliyun) {
      await store.updateConfig(ConfigKey.aliyunAuth, aliyun.aliyunDriveAuth)
      await store.updateConfig(ConfigKey.aliyunDriveId, aliyun.driveId)
      await store.updateConfig(ConfigKey.aliyunResourceDriveId, aliyun.resourceDriveId)
      await store.updateConfig(ConfigKey.aliyunBackupDriveId, aliyun.backupDriveId)
      await store.updateConfig(ConfigKey.aliyunSelected, stored_selection(aliyun.selected))
    }
    const baidu = info.baiduDriveAudioSource
    if (baidu) {
      await store.updateConfig(ConfigKey.baiduAuth, baidu.baiduDriveAuth)
      await store.updateConfig(ConfigKey.baiduSelected, stored_selection(baidu.selected))
    }
    await this._reInit(account.accountId)
    void this.m_parts.sync.start().catch((reason) => this.m_parts.log.info('启动同步失败：' + reason_json(reason)))
  }

  async logout(): Promise<void> {
    await this.stop_playback()
    const store = this.configStore
    await store.updateConfig(ConfigKey.accountAuth, null)
    await store.updateConfig(ConfigKey.account, guestAccount())
    for (const key of LOGOUT_FORGETS) await store.updateConfig(key, null)
    await store.updateConfig(ConfigKey.playing, notPlayingAudio())
    this.m_parts.sync.stop()
    await this._reInit('guest')
  }

  async _reInit(accountId: string): Promise<void> {
    await this.m_parts.database.reopen(accountId)
    await this.m_parts.queue.reInit()
    const favorites = await this.m_parts.favoriteRepository.queryFavorites()
    const list = this.favoriteStore.favorites
    list.splice(0, list.length, ...favorites)
  }

  // Clears the library of whoever is signed in now (the guest's: it is offered to no one else),
  // dropping its storage whole, so that it takes seconds whatever it holds and leaves no
  // replication checkpoint behind. A mark written first lets the next start finish a clear that
  // a quit or crash interrupted (finish_unfinished_clear); when the mark cannot be written it
  // rejects, nothing cleared. Rejects once everything else is cleared when the credential service
  // did not delete every credential, and, the mark kept, when the library could not be cleared.
  async emptyData(): Promise<void> {
    const database = (this.configStore.config[ConfigKey.account] as AccountInfo | null | undefined)?.accountId || guestAccount().accountId
    clearing.value = true
    try {
      await this.m_parts.clearMark.mark(database)
      await this.stop_playback()
      this.favoriteStore.clear()
      await this.m_parts.queue.empty()
      // Before the defaults: their empty credential values would leave a withheld entry, and a
      // lookup still pending would bring its answer back.
      const credentials = this.configStore.clearCredentials().then(
        () => null,
        (reason: unknown) => ({ reason }),
      )
      this.configStore.setConfig(defaultConfig())
      await this.m_parts.database.clear(database)
      await this.m_parts.clearMark.done()
      const failed = await credentials
      if (failed) throw failed.reason
    } finally {
      clearing.value = false
    }
  }

  // Rejects, changing nothing, when the back end does not delete the account.
  async cancelAccount(): Promise<void> {
    const account = this.configStore.config[ConfigKey.account] as AccountInfo
    const accountId = account.accountId
    // The guest has no account at the back end; its library is cleared with emptyData.
    if (!accountId || accountId === guestAccount().accountId) throw new Error('访客没有可注销的账户')
    this.m_parts.log.info(AccountText.cancelStarted)
    await this.m_parts.api.delete('/sys/cancel_account')
    await this.logout()
    await this.m_parts.database.delete(accountId)
  }

  private async stop_playback(): Promise<void> {
    try {
      await this.m_parts.player.reset()
    } catch (reason) {
      this.m_parts.log.info(reason_json(reason))
    }
  }
}
