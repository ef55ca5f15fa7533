// Each source's scanner behind the hooks the header's rescan and the settings screen start
// (shell/layout/scan.ts), made once at start-up over the services the root provided.
//
// A source registers here with one line, e.g.
//   aliyun: (auth, selected) => void start(async () => new AliyunScanner(selected, { ...(await deps()), api }))
// where the scanner follows the contract of ./scanner.ts and start_scan (./start_scan.ts) tells
// the user of a scan that cannot start.
//
// The scanners and the scrape pipeline behind them are not needed to show the first screen, so
// each arrives as a chunk of its own with the first scan that uses it.
import type { Host } from '../host'
import type { SharedApiClient } from '../core/apiClient'
import type { DriveClients } from '../drive-api/types'
import type { Scanner } from './scanner'
import { start_scan, type ScanStartDeps } from './start_scan'

export interface Scanners {
  aliyun: (auth: unknown, selected: unknown) => void
  baidu: (auth: unknown, selected: unknown) => void
  local: (folder: string) => void
}

export interface ScannerServices {
  host: Host
  apiClient: SharedApiClient
  drives: DriveClients
  toast: ScanStartDeps['toast']
}

export function source_scanners(services: ScannerServices): Scanners {
  const { host, apiClient, drives, toast } = services
  const deps = () => import('./clients').then(({ scan_deps }) => scan_deps({ log: host.log, apiClient }))
  const start = (make: () => Promise<Scanner>) => void start_scan(make, { log: host.log, toast })
  return {
    aliyun: (_auth, selected) =>
      start(async () => {
        const [{ AliyunScanner }, given] = await Promise.all([import('./drives/scanners'), deps()])
        return new AliyunScanner(selected, { ...given, api: drives.aliyun() })
      }),
    baidu: (_auth, selected) =>
      start(async () => {
        const [{ BaiduScanner }, given] = await Promise.all([import('./drives/scanners'), deps()])
        return new BaiduScanner(selected, { ...given, api: drives.baidu() })
      }),
    local: (folder) =>
      start(async () => {
        const [{ LocalScanner }, given] = await Promise.all([import('./local/local_scanner'), deps()])
        return new LocalScanner({ localFolder: folder }, { ...given, fs: host.fs })
      }),
  }
}
