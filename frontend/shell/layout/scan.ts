// What the header's scan indicator shows and starts. The counts are those of the store
// "syncStore"; the scanners behind the hooks are the sources' (sources/install.ts), provided
// at start-up (use_scanners()).
import type { InjectionKey } from 'vue'
import { use_service } from '../../core/services'
import type { Scanners } from '../../sources/install'
import type { SyncStore } from '../../sources/sync_store'
import { ConfigKey, type ConfigMap } from '../../core/config'

// True while any scan group is open: the header then shows its busy ring.
export function scanning(store: Pick<SyncStore, 'syncStatus' | 'scrapeStatus'>): boolean {
  return store.syncStatus || store.scrapeStatus.taskGroupCnt !== 0
}

// The busy ring's hint.
export function scan_hint(store: Pick<SyncStore, 'scrapeStatus'>): string {
  const status = store.scrapeStatus
  return ` 已扫描: ${status.scanCnt} 待处理: ${status.todoCnt} 已处理: ${status.completedCnt}`
}

export type { Scanners }

export const SCANNERS: InjectionKey<Scanners> = Symbol('scanners')

export const use_scanners = (): Scanners => use_service(SCANNERS)

// Starts (without waiting) a scan of every configured source: Aliyun Drive, Baidu Netdisk,
// then the local folder. WebDAV is not scanned from here.
export function start_configured_scans(config: ConfigMap, with_scanners: Scanners): string[] {
  const started: string[] = []
  const aliyunAuth = config[ConfigKey.aliyunAuth]
  const aliyunSelected = config[ConfigKey.aliyunSelected]
  if (aliyunAuth && aliyunSelected) {
    with_scanners.aliyun(aliyunAuth, aliyunSelected)
    started.push('aliyun')
  }
  const baiduAuth = config[ConfigKey.baiduAuth]
  const baiduSelected = config[ConfigKey.baiduSelected]
  if (baiduAuth && baiduSelected) {
    with_scanners.baidu(baiduAuth, baiduSelected)
    started.push('baidu')
  }
  const local = config[ConfigKey.localSource]
  if (typeof local === 'string' && local) {
    with_scanners.local(local)
    started.push('local')
  }
  return started
}
