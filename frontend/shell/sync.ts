// Replication of the signed-in account's library: the shared `syncManager` over the open
// database, the back end's replication credentials and the configured synchronisation host,
// and `syncPlugin`, the start-up plugin that provides it (use_sync_manager(): the account actions
// start and stop it) and starts it.
import type { InjectionKey, Plugin } from 'vue'
import type { Logger } from '../host/log'
import { currentDatabase, SyncManager, type Storage, type SyncCredentials } from '../library-db'
import type { SharedApiClient } from '../core/apiClient'
import { ConfigKey, guestAccount, type AccountInfo } from '../core/config'
import { useConfigStore } from '../core/configStore'
import { endpoints } from '../core/endpoints'
import { use_service } from '../core/services'

export const SYNC_AUTH_PATH = '/sys/sync_gateway/auth'

export interface SyncManagerParts {
  storage: Storage
  log: Logger
  api: SharedApiClient
}

// The account id of "account", read when a replicator is built.
function configured_account_id(): string {
  const account = useConfigStore().config[ConfigKey.account] as AccountInfo | null | undefined
  return account?.accountId ?? guestAccount().accountId
}

export function create_sync_manager(parts: SyncManagerParts): SyncManager {
  const { api } = parts
  return new SyncManager({
    // Read at every start, so the address in force then is the one used.
    settings: {
      get syncHost() {
        return endpoints().syncHost
      },
    },
    storage: parts.storage,
    accountId: configured_account_id,
    database: currentDatabase,
    fetchCredentials: () => api.get<SyncCredentials>(SYNC_AUTH_PATH),
    log: (message) => parts.log.info(message),
  })
}

export const SYNC_MANAGER: InjectionKey<SyncManager> = Symbol('syncManager')

export const use_sync_manager = (): SyncManager => use_service(SYNC_MANAGER)

// Installed after the playback plugins: the account actions start and stop this manager from
// now on, and replication starts now without being waited for.
export function sync_plugin(manager: SyncManager, log: Logger): Plugin {
  return {
    install(app) {
      app.provide(SYNC_MANAGER, manager)
      manager.start().catch((error) => log.info('启动同步失败：' + String(error)))
    },
  }
}
