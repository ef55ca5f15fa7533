import { test_endpoints } from '../host/bridge'
import { indexeddb_storage } from '../library-db/storage_browser'
import { apply_endpoints } from './endpoints'
import { start_main_window } from './entry'

// Before anything talks to the network: a test build may point the program at stand-ins.
apply_endpoints(test_endpoints())
// The playback plugins join here as `playback: { playOrderControllerPlugin, audioManagerPlugin }`.
void start_main_window({ storage: indexeddb_storage })
