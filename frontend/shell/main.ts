import { test_endpoints } from '../host/bridge'
import { indexeddb_storage } from '../library-db/storage_browser'
import { playback_plugins } from '../playback'
import { apply_endpoints } from './endpoints'
import { start_main_window } from './entry'

// Before anything talks to the network: a test build may point the program at stand-ins.
apply_endpoints(test_endpoints())
void start_main_window({ storage: indexeddb_storage, playback: playback_plugins() })
