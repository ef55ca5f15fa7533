import { native_host } from '../host'
import { test_endpoints } from '../host/bridge'
import * as library from '../library-db'
import { indexeddb_storage } from '../library-db/storage_browser'
import { playback_plugins } from '../playback'
import { apply_endpoints } from '../core/endpoints'
import { start_main_window } from './entry'
import { mark_step } from './startup'

// Before anything talks to the network: a test build may point the program at stand-ins.
const stand_ins = test_endpoints()
apply_endpoints(stand_ins)

// A test build also hands the library's repositories and handles to the scripts its tests and
// benchmarks run in the page through the test hook; a release build never has them.
if (stand_ins) (window as unknown as { corvelinLibrary: typeof library }).corvelinLibrary = library

const host = native_host()
void start_main_window({
  host,
  storage: indexeddb_storage,
  // The catalogue client (and the metadata code beside it) arrives with the first lyric it fetches.
  playback: playback_plugins({
    catalogueLyric: (extId) => import('../sources/clients').then(({ scrape_client }) => scrape_client(host.log).fetchLyric(extId)),
  }),
})
// The page's whole script has run (the start-up goes on with its awaited steps): the start-up
// benchmark's bare program waits for this mark before its fixed wait.
mark_step('script-run')
