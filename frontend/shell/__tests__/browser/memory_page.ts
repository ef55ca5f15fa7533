// Starts the main window's page over the in-memory host and the IndexedDB library, as the
// browser tests' pages do; `plugins` go in before the shell's own.
import type { Plugin } from 'vue'
import { memory_host, type Host, type MemoryHost } from '../../../host'
import { configureLibraryStorage, openDatabase } from '../../../library-db'
import { indexeddb_storage } from '../../../library-db/storage_browser'
import App from '../../App.vue'
import { set_endpoints, type Endpoints } from '../../endpoints'
import { shell_plugins } from '../../plugins'
import { start } from '../../startup'

declare global {
  interface Window {
    corvelinEndpoints?: Partial<Endpoints>
    corvelinTest?: unknown
  }
}

export function start_memory_page(plugins: (host: Host) => Plugin[] = () => []) {
  const host: MemoryHost = memory_host()
  set_endpoints(window.corvelinEndpoints ?? {})
  configureLibraryStorage(indexeddb_storage)
  const started = start(host, {
    root: App,
    openDatabase: async (accountId) => void (await openDatabase(accountId)),
    plugins: [...plugins(host), ...shell_plugins(host)],
  })
  return { host, started }
}
