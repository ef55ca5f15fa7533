// The main window's page with playback over the in-memory host (the memory player stands in
// for the engine) and the IndexedDB library; the test reaches them through `window.corvelinTest`.
import { memory_host } from '../../../host'
import { configureLibraryStorage, openDatabase } from '../../../library-db'
import { indexeddb_storage } from '../../../library-db/storage_browser'
import App from '../../../shell/App.vue'
import { set_endpoints, type Endpoints } from '../../../shell/endpoints'
import { shell_plugins } from '../../../shell/plugins'
import { start } from '../../../shell/startup'
import { install_drive_clients } from '../../../sources/drives'
import { playback, playback_plugin } from '../..'
import { usePlayerStore, usePlaylistStore } from '../../stores'

declare global {
  interface Window {
    corvelinEndpoints?: Partial<Endpoints>
    corvelinTest?: unknown
  }
}

const host = memory_host()
set_endpoints(window.corvelinEndpoints ?? {})
configureLibraryStorage(indexeddb_storage)
install_drive_clients({
  aliyun: () => {
    throw new Error('no drive in this page')
  },
  baidu: () => {
    throw new Error('no drive in this page')
  },
})
const started = start(host, {
  root: App,
  openDatabase: async (accountId) => void (await openDatabase(accountId)),
  plugins: [playback_plugin(host), ...shell_plugins(host)],
})
window.corvelinTest = {
  host,
  started,
  playback: () => playback(),
  playerStore: () => usePlayerStore(),
  playlistStore: () => usePlaylistStore(),
}
