// The one way a scan is started from the screens (the header's rescan and the settings screen
// through ./install.ts, the drive screens' 确认, the WebDAV picker's 确认): nobody waits for it,
// and a scan that cannot start (its part fails to load, its scanner cannot be made, its start
// fails) is logged once and shown to the user, never left a rejection nobody handles.
import type { toast } from '../core/late_parts'
import type { Logger } from '../host/log'
import type { Scanner } from './scanner'

export const ScanStartText = {
  log: '扫描启动失败：',
  shown: '扫描未能开始，请稍后重试',
} as const

export interface ScanStartDeps {
  log: Logger
  // Shows the user the message (core's toast in the program).
  toast: typeof toast
}

// Resolves once the scan's walk has ended or its failure to start has been told; never rejects.
export function start_scan(make: () => Scanner | Promise<Scanner>, deps: ScanStartDeps): Promise<void> {
  return Promise.resolve()
    .then(make)
    .then((scanner) => scanner.start())
    .catch((error: unknown) => {
      deps.log.warn(ScanStartText.log + String(error))
      deps.toast({ message: ScanStartText.shown, type: 'error', grouping: true }, deps.log)
    })
}
