// The account actions: login, logout, switching the database after an account change,
// clearing the guest's data and deleting the account. Each call makes a fresh instance; they
// share the stores and the parts made over the provided services (use_account_parts()).
import { dropped, excerpt, type Logger } from '../../host/log'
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
import { PendingDeletionMark } from './pending_deletion'
import { clearing, PendingClear } from './library_clear'

export const AccountText = {
  cancelStarted: '开始删除账户',
  loginOvertaken: '登录已被之后的登出或登录取代，不再使用其结果',
} as const

// The back end has deleted the account and the user is signed out, but the account's local data
// could not all be deleted: the next start deletes what is left (the mark stays).
export class LocalDeletionUnfinished extends Error {
  constructor(readonly reason: unknown) {
    super('账户已注销，本机数据未能全部删除')
    this.name = 'LocalDeletionUnfinished'
  }
}

// The account actions of this page run one after another (a logout pressed while a sign-in
// applies its answer waits for it), and each counts as the latest from the moment it is asked
// for: a sign-in whose answer comes after a later logout, sign-in or clearing was asked for
// applies nothing.
class AccountActions {
  private m_latest = 0
  private m_turn: Promise<unknown> = Promise.resolve()

  ask(): number {
    return ++this.m_latest
  }

  is_latest(ticket: number): boolean {
    return ticket === this.m_latest
  }

  in_turn<T>(work: () => Promise<T>): Promise<T> {
    const run = this.m_turn.then(work, work)
    this.m_turn = run.catch(() => undefined)
    return run
  }
}

const accountActions = new AccountActions()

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
  // The local deletion an account's deletion owes, in a store file of its own.
  pendingDeletion: PendingDeletionMark
  // The mark of a clear under way (in its own store file).
  clearMark: PendingClear
  log: Logger
}

// The parts that come from the services; the library's own are made here.
export type GivenAccountParts = Pick<AccountParts, 'api' | 'player' | 'queue' | 'sync' | 'pendingDeletion' | 'clearMark' | 'log'>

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
    pendingDeletion: new PendingDeletionMark(host.stores),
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
  // A sign-in that a later account action overtook while it waited applies nothing and resolves:
  // the later action owns the credential store and the account now.
  async login(token: string, refreshToken: string, tokenExpire: unknown, refreshTokenExpire: unknown): Promise<void> {
    const ticket = accountActions.ask()
    const store = this.configStore
    const auth: AccountAuth = { token, refreshToken, tokenExpire, refreshTokenExpire }
    const before = await accountActions.in_turn(async () => {
      if (!accountActions.is_latest(ticket)) return null
      const before = await store.backupCredential(ConfigKey.accountAuth)
      try {
        // Inside the restore: a write that fails half-way (the credential stored, the settings
        // file behind it not) must not leave the untried tokens in place of the saved sign-in.
        await store.updateConfig(ConfigKey.accountAuth, auth)
      } catch (reason) {
        await this.give_up(before, reason)
      }
      return before
    })
    if (!before) return this.m_parts.log.info(AccountText.loginOvertaken)
    let info: UserInfo
    try {
      info = await this.m_parts.api.get<UserInfo>('/sys/v2/user_info')
    } catch (reason) {
      await accountActions.in_turn(async () => {
        if (accountActions.is_latest(ticket)) await this.give_up(before, reason)
      })
      throw reason
    }
    const applied = await accountActions.in_turn(async () => {
      if (!accountActions.is_latest(ticket)) return false
      const account: AccountInfo = { accountId: info.accountId, uuid: info.uuid, username: info.username }
      try {
        await this._reInit(account)
      } catch (reason) {
        await this.give_up(before, reason)
      }
      // After the record: a quit before these leaves the account signed in, and the next start
      // takes its drive settings from the back end.
      await this.store_drives(info)
      return true
    })
    if (!applied) return this.m_parts.log.info(AccountText.loginOvertaken)
    void this.m_parts.sync.start().catch((reason) => this.m_parts.log.info('启动同步失败：' + reason_json(reason)))
  }

  // Puts back the sign-in the credential store held before the attempt, and rejects with why.
  private async give_up(before: CredentialBackup, reason: unknown): Promise<never> {
    await this.configStore.restoreCredential(before)
    this.m_parts.log.info('登录失败：' + reason_json(reason))
    throw reason
  }

  private async store_drives(info: UserInfo): Promise<void> {
    const store = this.configStore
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
  }

  async logout(): Promise<void> {
    accountActions.ask()
    await accountActions.in_turn(() => this.sign_out())
  }

  // The writes run so that a quit after any of them leaves the next start signed in (the drive
  // settings come back from the back end) or the guest: the account record goes before the
  // token, and a start that finds the guest with a token deletes it (account_start.ts).
  private async sign_out(): Promise<void> {
    await this.stop_playback()
    const store = this.configStore
    for (const key of LOGOUT_FORGETS) await store.updateConfig(key, null)
    await store.updateConfig(ConfigKey.playing, notPlayingAudio())
    this.m_parts.sync.stop()
    await this._reInit(guestAccount())
    await store.updateConfig(ConfigKey.accountAuth, null)
  }

  // The database and the account record change in the same turn of the page (nothing is drawn
  // between the open's answer and the record's change in memory), so no screen shows one
  // account's record over another's library; then the queue and the playlists follow.
  async _reInit(account: AccountInfo): Promise<void> {
    await this.m_parts.database.reopen(account.accountId)
    await this.configStore.updateConfig(ConfigKey.account, account)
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
    // A sign-in still waiting for its answer must not sign in over the cleared data, and one
    // applying its answer finishes first: the clear then takes the library of whoever it left
    // signed in.
    accountActions.ask()
    clearing.value = true
    try {
      await accountActions.in_turn(() => this.clear_data())
    } finally {
      clearing.value = false
    }
  }

  private async clear_data(): Promise<void> {
    const database = (this.configStore.config[ConfigKey.account] as AccountInfo | null | undefined)?.accountId || guestAccount().accountId
    await this.m_parts.clearMark.mark(database)
    await this.stop_playback()
    this.favoriteStore.clear()
    await this.m_parts.queue.empty()
    // Before the defaults: their empty credential values delete only this file's own entries,
    // and a lookup still pending would bring its answer back.
    const credentials = this.configStore.clearCredentials().then(
      () => null,
      (reason: unknown) => ({ reason }),
    )
    this.configStore.setConfig(defaultConfig())
    await this.m_parts.database.clear(database)
    await this.m_parts.clearMark.done()
    const failed = await credentials
    if (failed) throw failed.reason
  }

  // Rejects, changing nothing, when the back end does not delete the account; rejects with
  // LocalDeletionUnfinished when it did but the local data could not all be deleted. The
  // deletion owed is recorded before the request goes out, so a quit at any moment is finished
  // by the next start (which asks the back end whether the account is gone when its answer had
  // not come).
  async cancelAccount(): Promise<void> {
    const account = this.configStore.config[ConfigKey.account] as AccountInfo
    const accountId = account.accountId
    // The guest has no account at the back end; its library is cleared with emptyData.
    if (!accountId || accountId === guestAccount().accountId) throw new Error('访客没有可注销的账户')
    accountActions.ask()
    await accountActions.in_turn(async () => {
      this.m_parts.log.info(AccountText.cancelStarted)
      const mark = this.m_parts.pendingDeletion
      await mark.record({ accountId, confirmed: false })
      try {
        await this.m_parts.api.delete('/sys/cancel_account')
      } catch (reason) {
        // The mark stays: an answer lost on the way may hide a deletion, which the next start
        // asks the back end about.
        this.m_parts.log.info('注销失败：' + reason_json(reason))
        throw reason
      }
      // The account is gone whatever fails from here on: the user is signed out all the same.
      // Without the confirmation in the mark the next start asks the back end, which answers the
      // same; a mark left after the library is gone costs that start one deletion of nothing.
      await mark.record({ accountId, confirmed: true }).catch(dropped('记录账户已注销失败：'))
      try {
        await this.sign_out()
        await this.m_parts.database.delete(accountId)
      } catch (reason) {
        this.m_parts.log.warn('账户已注销，本机数据未能全部删除，下次启动时继续：' + reason_json(reason))
        throw new LocalDeletionUnfinished(reason)
      }
      await mark.clear().catch(dropped('删除待删除账户记录失败：'))
    })
  }

  private async stop_playback(): Promise<void> {
    try {
      await this.m_parts.player.reset()
    } catch (reason) {
      this.m_parts.log.info(reason_json(reason))
    }
  }
}
