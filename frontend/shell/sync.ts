// Replication of the signed-in account's library: the shared `syncManager` over the open
// database, the back end's replication credentials and the configured synchronisation host,
// and `syncPlugin`, the start-up plugin that starts it and hands it to the account actions.
import type { Plugin } from 'vue'
import type { Logger } from '../host/log'
import { currentDatabase, SyncManager, type Storage, type SyncCredentials } from '../library-db'
import { apiClient, type SharedApiClient } from '../core/apiClient'
import { ConfigKey, guestAccount, type AccountInfo } from '../core/config'
import { useConfigStore } from '../core/configStore'
import { endpoints } from '../core/endpoints'
import { install_account_parts } from './settings/accountService'

export const SYNC_AUTH_PATH = '/sys/sync_gateway/auth'

export interface SyncManagerParts {
  storage: Storage
  log: Logger
  api?: SharedApiClient
}

// The account id of "account", read when a replicator is built.
function configured_account_id(): string {
  const account = useConfigStore().config[ConfigKey.account] as AccountInfo | null | undefined
  return account?.accountId ?? guestAccount().accountId
}

export function create_sync_manager(parts: SyncManagerParts): SyncManager {
  const api = parts.api ?? apiClient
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

let shared: SyncManager | null = null

// The manager the start-up created; null before it.
export function syncManager(): SyncManager | null {
  return shared
}

// Installed after the playback plugins: login and logout start and stop this manager from now
// on, and replication starts now without being waited for.
export function sync_plugin(manager: SyncManager, log: Logger): Plugin {
  return {
    install() {
      shared = manager
      install_account_parts({ sync: { start: () => manager.start(), stop: () => manager.stop() } })
      manager.start().catch((error) => log.info('启动同步失败：' + String(error)))
    },
  }
}
