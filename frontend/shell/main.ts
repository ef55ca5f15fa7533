import { configureLibraryStorage, openDatabase } from '../library-db'
import { indexeddb_storage } from '../library-db/storage_browser'
import { native } from '../host/bridge'
import { start_main_window } from './entry'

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
