import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { memory_host, type MemoryHost } from '../../host'
import type { SharedApiClient } from '../../core/apiClient'
import { ConfigKey } from '../../core/config'
import type { ConfigStore } from '../../core/configStore'
import type { DriveClients } from '../../drive-api/types'
import { start_configured_scans } from '../../shell/layout/scan'
import { scan_deps } from '../clients'
import { confirm_selection } from '../drives/actions'
import { source_scanners } from '../install'
import { ScanStartText, type ScanStartDeps } from '../start_scan'
import { start_webdav_scan } from '../webdav/webdav_scanner'

// Every starter of a scan, before the configuration is there: each scanner's making then fails
// (scan_deps throws), as one whose part does not arrive would.
interface Rig {
  host: MemoryHost
  apiClient: SharedApiClient
  toast: ScanStartDeps['toast']
  navigated: string[]
}

const drives = {} as DriveClients

function confirm_deps(rig: Rig) {
  return {
    configStore: { updateConfig: async () => {} } as unknown as ConfigStore,
    navigate: (path: string) => rig.navigated.push(path),
    log: rig.host.log,
    backend: { post: async () => ({}) },
    drives,
    scanDeps: () => scan_deps({ log: rig.host.log, apiClient: rig.apiClient }),
    toast: rig.toast,
  }
}

const scanners = (rig: Rig) => source_scanners({ ...rig, drives })

const STARTERS: Array<[string, (rig: Rig) => unknown]> = [
  ["the header's rescan of Aliyun Drive", (rig) => start_configured_scans({ [ConfigKey.aliyunAuth]: {}, [ConfigKey.aliyunSelected]: [] }, scanners(rig))],
  ["the header's rescan of Baidu Netdisk", (rig) => start_configured_scans({ [ConfigKey.baiduAuth]: {}, [ConfigKey.baiduSelected]: [] }, scanners(rig))],
  ["the settings screen's local folder", (rig) => scanners(rig).local('/music')],
  ["the drive screens' 确认", (rig) => confirm_selection('BAIDU_DRIVE', [{ path: '/' }], confirm_deps(rig))],
  ["the WebDAV picker's 确认", (rig) => start_webdav_scan([{ fileId: 'm', path: '/m/' }], rig)],
]

describe('a scan that cannot start', () => {
  const unhandled: unknown[] = []
  const record = (reason: unknown) => unhandled.push(reason)

  beforeEach(() => {
    setActivePinia(createPinia())
    unhandled.length = 0
    process.on('unhandledRejection', record)
  })

  afterEach(() => {
    process.off('unhandledRejection', record)
  })

  it.each(STARTERS)('%s: logged once, told to the user, no rejection left', async (_, start) => {
    const toasts: unknown[] = []
    const rig: Rig = { host: memory_host(), apiClient: {} as SharedApiClient, toast: (options) => toasts.push(options), navigated: [] }
    await start(rig)
    const failures = () => rig.host.log.lines.filter((line) => line.message.startsWith(ScanStartText.log))
    await expect.poll(() => failures().length).toBe(1)
    expect(failures()[0]).toMatchObject({ level: 'warn', message: expect.stringContaining('配置存储尚未创建') })
    expect(toasts).toEqual([expect.objectContaining({ message: ScanStartText.shown, type: 'error' })])
    // A turn for a rejection nobody handles to be reported.
    await new Promise((resolve) => setImmediate(resolve))
    expect(unhandled).toEqual([])
  })
})
