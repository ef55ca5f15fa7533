// The main window's page as the program starts it, over the in-memory host and the IndexedDB
// library, for the browser tests: the test reaches the host and the router through
// `window.corvelinTest` (and the playback parts through its `playback`).
import { memory_host } from '../../../host'
import { indexeddb_storage } from '../../../library-db/storage_browser'
import { set_endpoints, type Endpoints } from '../../endpoints'
import { start_main_window } from '../../entry'
import { app_router } from '../../router'
import { playback, playback_plugins } from '../../../playback'

declare global {
  interface Window {
    corvelinEndpoints?: Partial<Endpoints>
    // The stand-in host's state before the start (set by the test's init script).
    corvelinHostSetup?: { fullscreen?: boolean; deviceListDelayMs?: number }
    corvelinTest?: unknown
  }
}

const host = memory_host()
host.window.fullscreen = window.corvelinHostSetup?.fullscreen ?? false
host.audioDevices.listDelayMs = window.corvelinHostSetup?.deviceListDelayMs ?? 0
set_endpoints(window.corvelinEndpoints ?? {})
const started = start_main_window({ host, storage: indexeddb_storage, playback: playback_plugins() })
window.corvelinTest = { host, router: app_router(), started, playback: () => playback() }
