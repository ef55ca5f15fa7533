// The main window's page as the program starts it, over the in-memory host and the IndexedDB
// library, for the browser tests: the test reaches the host, the router and the songs of the
// library through `window.corvelinTest`.
import { memory_host } from '../../../host'
import { AudioRepository } from '../../../library-db'
import { indexeddb_storage } from '../../../library-db/storage_browser'
import { drive_clients } from '../../../sources/drives'
import { set_endpoints, type Endpoints } from '../../endpoints'
import { start_main_window } from '../../entry'
import { app_router } from '../../router'

declare global {
  interface Window {
    corvelinEndpoints?: Partial<Endpoints>
    corvelinTest?: unknown
  }
}

const host = memory_host()
set_endpoints(window.corvelinEndpoints ?? {})
const started = start_main_window({ host, storage: indexeddb_storage })
// `audios` reads the library; `drives` makes the drive clients playback uses.
window.corvelinTest = { host, router: app_router(), started, audios: new AudioRepository(), drives: drive_clients }
