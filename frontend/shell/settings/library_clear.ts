// 清除数据 as a whole that a quit or crash cannot leave half done: a mark is written before
// anything is cleared and removed once the settings and the library are cleared, and a start
// that finds it finishes the clear before it opens a library.
import { ref } from 'vue'
import type { Logger } from '../../host/log'
import type { KeyValueStoreOpener } from '../../host/store'
import { defaultConfig, type ConfigMap, type ConfigPersistence } from '../../core/config'

// The store file of the mark, apart from ".config": the clear resets that one.
export const PENDING_CLEAR_FILE = 'library.pending-clear'
// Its one key: the name of the library database being cleared.
const DATABASE_KEY = 'database'

export class PendingClear {
  constructor(private readonly m_stores: KeyValueStoreOpener) {}

  // Resolves once the file holds the mark; rejects, nothing written, when the file cannot.
  async mark(database: string): Promise<void> {
    const store = await this.m_stores.open(PENDING_CLEAR_FILE)
    await store.set(DATABASE_KEY, database)
  }

  // The library of a clear that has not ended, or null.
  async pending(): Promise<string | null> {
    const store = await this.m_stores.open(PENDING_CLEAR_FILE)
    const database = await store.get(DATABASE_KEY)
    return typeof database === 'string' && database !== '' ? database : null
  }

  async done(): Promise<void> {
    const store = await this.m_stores.open(PENDING_CLEAR_FILE)
    await store.delete(DATABASE_KEY)
  }
}

// True while a clear of this run is under way (the settings screen shows it, and offers no
// second one).
export const clearing = ref(false)

export interface UnfinishedClearDeps {
  stores: KeyValueStoreOpener
  persistence: ConfigPersistence
  clearLibrary: (database: string) => Promise<void>
  log: Logger
}

// At a start, before any library is opened: finishes a clear that a quit or crash interrupted
// (the credentials, the settings at the defaults of this start, the library), and answers the
// configuration the start goes on with: the loaded one where no clear was pending. Rejects
// when the library cannot be cleared; the mark stays for the next start.
export async function finish_unfinished_clear(deps: UnfinishedClearDeps, loaded: ConfigMap): Promise<ConfigMap> {
  const mark = new PendingClear(deps.stores)
  let database: string | null
  try {
    database = await mark.pending()
  } catch (reason) {
    deps.log.warn('无法读取未完成的清除数据标记：' + String(reason))
    return loaded
  }
  if (!database) return loaded
  deps.log.info('完成上次未完成的清除数据：' + database)
  await deps.persistence.clear_credentials().catch((reason: unknown) => deps.log.warn('清除凭据失败：' + String(reason)))
  const defaults = defaultConfig()
  deps.persistence.updateConfig(defaults)
  await deps.clearLibrary(database)
  await mark.done()
  return defaults
}
