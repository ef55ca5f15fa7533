// The main window's page as the program starts it, over the in-memory host and the IndexedDB
// library, for the browser tests: the test reaches the host, the router, the songs of the
// library and the drive clients through `window.corvelinTest` (and the playback parts through
// its `playback`).
import { memory_host } from '../../../host'
import { AudioRepository } from '../../../library-db'
import { indexeddb_storage } from '../../../library-db/storage_browser'
import { use_drive_clients, type DriveClients } from '../../../drive-api'
import { set_endpoints, type Endpoints } from '../../../core/endpoints'
import { start_main_window } from '../../entry'
import { app_router } from '../../router'
import { playback_plugins, use_playback, type Playback } from '../../../playback'

declare global {
  interface Window {
    corvelinEndpoints?: Partial<Endpoints>
    // The stand-in host's state before the start (set by the test's init script).
    corvelinHostSetup?: { fullscreen?: boolean; holdDeviceLists?: boolean }
    corvelinTest?: unknown
  }
}

const host = memory_host()
host.window.fullscreen = window.corvelinHostSetup?.fullscreen ?? false
host.audioDevices.holdLists = window.corvelinHostSetup?.holdDeviceLists ?? false
set_endpoints(window.corvelinEndpoints ?? {})
const started = start_main_window({ host, storage: indexeddb_storage, playback: playback_plugins() })
// What the started application was provided with.
let created: Playback | null = null
let drives: DriveClients | null = null
void started.then((s) => {
  created = s?.app.runWithContext(use_playback) ?? null
  drives = s?.app.runWithContext(use_drive_clients) ?? null
})
// `audios` reads the library; `drives` makes the drive clients playback uses.
window.corvelinTest = {
  host,
  router: app_router(),
  started,
  playback: () => created,
  audios: new AudioRepository(),
  drives: () => drives,
}
