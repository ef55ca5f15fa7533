// The main window's page over the in-memory host and the IndexedDB library, for the browser
// tests: the test reaches the host and the router through `window.corvelinTest`.
import { memory_host } from '../../../host'
import { AudioRepository, configureLibraryStorage, openDatabase } from '../../../library-db'
import { indexeddb_storage } from '../../../library-db/storage_browser'
import { drive_clients } from '../../../sources/drives'
import App from '../../App.vue'
import { set_endpoints, type Endpoints } from '../../endpoints'
import { shell_plugins } from '../../plugins'
import { app_router } from '../../router'
import { start } from '../../startup'

declare global {
  interface Window {
    corvelinEndpoints?: Partial<Endpoints>
    corvelinTest?: unknown
  }
}

const host = memory_host()
set_endpoints(window.corvelinEndpoints ?? {})
configureLibraryStorage(indexeddb_storage)
const started = start(host, {
  root: App,
  openDatabase: async (accountId) => void (await openDatabase(accountId)),
  plugins: shell_plugins(host),
})
window.corvelinTest = {
  host,
  router: app_router(),
  started,
  // The library's songs (first page) and the drive clients playback uses.
  audios: () => new AudioRepository().queryAudios(0),
  audio: (id: string) => new AudioRepository().queryAudioById(id),
  drives: drive_clients,
}
