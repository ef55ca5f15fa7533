// Each source's scanner behind the hooks the header's rescan and the settings screen start
// (shell/layout/scan.ts), made once at start-up over the services the root provided.
//
// A source registers here with one line, e.g.
//   aliyun: (auth, selected) => void new AliyunScanner(selected, { ...scan_deps(services), api }).start()
// where the scanner follows the contract of ./scanner.ts.
//
// The scanners and the scrape pipeline behind them are not needed to show the first screen, so
// each arrives as a chunk of its own with the first scan that uses it.
import type { Host } from '../host'
import type { SharedApiClient } from '../core/apiClient'
import type { DriveClients } from '../drive-api/types'

export interface Scanners {
  aliyun: (auth: unknown, selected: unknown) => void
  baidu: (auth: unknown, selected: unknown) => void
  local: (folder: string) => void
}

export interface ScannerServices {
  host: Host
  apiClient: SharedApiClient
  drives: DriveClients
}

export function source_scanners(services: ScannerServices): Scanners {
  const { host, apiClient, drives } = services
  const deps = () => import('./clients').then(({ scan_deps }) => scan_deps({ log: host.log, apiClient }))
  return {
    aliyun: (_auth, selected) =>
      void Promise.all([import('./drives/scanners'), deps()]).then(([{ AliyunScanner }, given]) =>
        new AliyunScanner(selected, { ...given, api: drives.aliyun() }).start(),
      ),
    baidu: (_auth, selected) =>
      void Promise.all([import('./drives/scanners'), deps()]).then(([{ BaiduScanner }, given]) =>
        new BaiduScanner(selected, { ...given, api: drives.baidu() }).start(),
      ),
    local: (folder) =>
      void Promise.all([import('./local/local_scanner'), deps()]).then(([{ LocalScanner }, given]) =>
        new LocalScanner({ localFolder: folder }, { ...given, fs: host.fs }).start(),
      ),
  }
}
