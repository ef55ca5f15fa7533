// What the header's scan indicator shows and starts. The scan progress and the scanners of
// the sources join here as they arrive; until then nothing is scanning and no source scans.
import { reactive } from 'vue'
import { ConfigKey, type ConfigMap } from '../config'

export const scanState = reactive({
  syncStatus: false,
  scanCnt: 0,
  todoCnt: 0,
  completedCnt: 0,
  taskGroupCnt: 0,
})

export function scanning(): boolean {
  return scanState.syncStatus || scanState.taskGroupCnt !== 0
}

export interface Scanners {
  aliyun?: (auth: unknown, selected: unknown) => void
  baidu?: (auth: unknown, selected: unknown) => void
  local?: (folder: string) => void
}

export const scanners: Scanners = {}

// Starts (without waiting) a scan of every configured source: Aliyun Drive, Baidu Netdisk,
// then the local folder. WebDAV is not scanned from here.
export function start_configured_scans(config: ConfigMap, with_scanners: Scanners = scanners): string[] {
  const started: string[] = []
  const aliyunAuth = config[ConfigKey.aliyunAuth]
  const aliyunSelected = config[ConfigKey.aliyunSelected]
  if (aliyunAuth && aliyunSelected && with_scanners.aliyun) {
    with_scanners.aliyun(aliyunAuth, aliyunSelected)
    started.push('aliyun')
  }
  const baiduAuth = config[ConfigKey.baiduAuth]
  const baiduSelected = config[ConfigKey.baiduSelected]
  if (baiduAuth && baiduSelected && with_scanners.baidu) {
    with_scanners.baidu(baiduAuth, baiduSelected)
    started.push('baidu')
  }
  const local = config[ConfigKey.localSource]
  if (typeof local === 'string' && local && with_scanners.local) {
    with_scanners.local(local)
    started.push('local')
  }
  return started
}
