import { test_endpoints } from '../host/bridge'
import * as library from '../library-db'
import { indexeddb_storage } from '../library-db/storage_browser'
import { playback_plugins } from '../playback'
import { scrape_client } from '../sources/clients'
import { apply_endpoints } from './endpoints'
import { start_main_window } from './entry'

// Before anything talks to the network: a test build may point the program at stand-ins.
apply_endpoints(test_endpoints())

// The library's repositories and handles, for the scripts that tests and benchmarks of the
// real program run in the page through its test hook. Nothing new is reachable this way: a
// script in the page can read and write its own IndexedDB anyway.
;(window as unknown as { corvelinLibrary: typeof library }).corvelinLibrary = library

void start_main_window({
  storage: indexeddb_storage,
  playback: playback_plugins({ catalogueLyric: (extId) => scrape_client().fetchLyric(extId) }),
})
