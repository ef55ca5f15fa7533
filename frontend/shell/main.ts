import * as library from '../library-db'
import { configureLibraryStorage, openDatabase } from '../library-db'
import { indexeddb_storage } from '../library-db/storage_browser'
import { native } from '../host/bridge'
import { start_main_window } from './entry'

// The library's repositories and handles, for the scripts that tests and benchmarks of the
// real program run in the page through its test hook. Nothing new is reachable this way: a
// script in the page can read and write its own IndexedDB anyway.
;(window as unknown as { corvelinLibrary: typeof library }).corvelinLibrary = library

start_main_window({
  openDatabase: async (accountId) => {
    configureLibraryStorage(indexeddb_storage)
    await openDatabase(accountId)
  },
}).catch((error) => {
  console.error('启动失败', error)
  // Without a main screen the splash must still give way, or the program looks hung.
  native()
    .invoke('loading_complete', '{}')
    .catch(() => {})
})
