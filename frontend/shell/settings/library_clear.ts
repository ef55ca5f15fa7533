// 清除数据 as a whole that a quit or crash cannot leave half done: a mark is written before
// anything is cleared and removed once the settings and the library are cleared, and a start
// that finds it finishes the clear before it opens a library.
import { ref } from 'vue'
import type { Logger } from '../../host/log'
import type { KeyValueStoreOpener } from '../../host/store'
import { defaultConfig, type ConfigMap, type ConfigPersistence } from '../../core/config'
import { StoredMark } from './stored_mark'

// The store file of the mark, apart from ".config": the clear resets that one.
export const PENDING_CLEAR_FILE = 'library.pending-clear'

export class PendingClear {
  // Holds the name of the library database being cleared.
  private readonly m_mark: StoredMark

  constructor(stores: KeyValueStoreOpener) {
    this.m_mark = new StoredMark(stores, PENDING_CLEAR_FILE, 'database')
  }

  // Resolves once the file holds the mark; rejects, nothing written, when the file cannot.
  mark(database: string): Promise<void> {
    return this.m_mark.write(database)
  }

  // The library of a clear that has not ended, or null.
  async pending(): Promise<string | null> {
    const database = await this.m_mark.read()
    return typeof database === 'string' && database !== '' ? database : null
  }

  done(): Promise<void> {
    return this.m_mark.clear()
  }
}

// True while a clear of this run is under way (the settings screen shows it, and offers no
// second one).
export const clearing = ref(false)

export interface UnfinishedClearDeps {
  mark: PendingClear
  // The mark as read_pending_clear found it (read beside the configuration).
  pending: Promise<string | null>
  persistence: ConfigPersistence
  clearLibrary: (database: string) => Promise<void>
  log: Logger
}

// At a start, before any library is opened: finishes a clear that a quit or crash interrupted
// (the credentials, the settings at the defaults of this start, the library), and answers the
// configuration the start goes on with: the loaded one where no clear was pending. Rejects
// when the library cannot be cleared; the mark stays for the next start.
export async function finish_unfinished_clear(deps: UnfinishedClearDeps, loaded: ConfigMap): Promise<ConfigMap> {
  const database = await deps.pending
  if (!database) return loaded
  deps.log.info('完成上次未完成的清除数据：' + database)
  await deps.persistence.clear_credentials().catch((reason: unknown) => deps.log.warn('清除凭据失败：' + String(reason)))
  const defaults = defaultConfig()
  deps.persistence.updateConfig(defaults)
  await deps.clearLibrary(database)
  await deps.mark.done()
  return defaults
}

// Never rejects: a mark that cannot be read counts as none (and is logged).
export function read_pending_clear(mark: PendingClear, log: Logger): Promise<string | null> {
  return mark.pending().catch((reason: unknown) => {
    log.warn('无法读取未完成的清除数据标记：' + String(reason))
    return null
  })
}
