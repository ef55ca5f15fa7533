// Evaluated before the rest of the page's script: begins opening the library database the
// start is expected to need (the one open when the program last ran, or the guest's on a first
// start), so that creating or upgrading its storage overlaps evaluating the script and reading
// the configuration. The start-up's own open, once the configuration names the database, takes
// this one over or closes it (openDatabaseEarly).
import { in_native_host } from '../host/bridge'
import { appBus, configureLibraryStorage, currentDatabase, GUEST_DATABASE, openDatabaseEarly } from '../library-db'
import { indexeddb_storage } from '../library-db/storage_browser'

const LAST_DATABASE_KEY = 'corvelin.lastDatabase'

function stored_name(): string | null {
  try {
    return globalThis.localStorage?.getItem(LAST_DATABASE_KEY) ?? null
  } catch {
    return null
  }
}

configureLibraryStorage(indexeddb_storage)
// Outside the program (a page opened in a plain browser) the start-up stops at its first native
// call, before any database is needed.
if (in_native_host()) openDatabaseEarly(stored_name() || GUEST_DATABASE)

appBus.on('dbChange', () => {
  const name = currentDatabase()?.name
  try {
    if (name && name !== stored_name()) globalThis.localStorage?.setItem(LAST_DATABASE_KEY, name)
  } catch {
    // Without local storage the next start guesses the guest's database.
  }
})

