// What the drive screens' buttons do: "确认" keeps the choice, scans it, tells the back end and
// shows the songs; "登出" forgets the drive's tokens and choice and goes back to the settings.
import { excerpt, type Logger } from '../../host/log'
import type { RoutePath } from '../../core/routes'
import type { DriveClients } from '../../drive-api/types'
import { ConfigKey } from '../../core/config'
import { stored_selection } from '../../core/stored_records'
import type { ConfigStore } from '../../core/configStore'
import type { ScanDeps, Scanner } from '../scanner'
import { start_scan, type ScanStartDeps } from '../start_scan'
import { AliyunScanner, BaiduScanner } from './scanners'
import { dropped } from '../../host/log'

export const UPDATE_SELECTED_PATH = '/3rd_drive/v2/update_selected'

export type DriveKind = 'ALIYUN_DRIVE' | 'BAIDU_DRIVE'

interface DriveSpec {
  selectedKey: string
  // Deleted by "登出": Aliyun keeps its backup and resource drive ids for the next link.
  logoutKeys: string[]
  scanner(selection: unknown[], deps: ScanDeps, drives: DriveClients): Scanner
}

const DRIVES: Record<DriveKind, DriveSpec> = {
  ALIYUN_DRIVE: {
    selectedKey: ConfigKey.aliyunSelected,
    logoutKeys: [ConfigKey.aliyunSelected, ConfigKey.aliyunDriveId, ConfigKey.aliyunAuth],
    scanner: (selection, deps, drives) => new AliyunScanner(selection, { ...deps, api: drives.aliyun() }),
  },
  BAIDU_DRIVE: {
    selectedKey: ConfigKey.baiduSelected,
    logoutKeys: [ConfigKey.baiduSelected, ConfigKey.baiduAuth],
    scanner: (selection, deps, drives) => new BaiduScanner(selection, { ...deps, api: drives.baidu() }),
  },
}

export interface DriveActionDeps {
  configStore: ConfigStore
  navigate(path: RoutePath): unknown
  log: Logger
}

export interface ConfirmDeps extends DriveActionDeps, ScanStartDeps {
  backend: { post(path: string, options?: { params?: Record<string, unknown> }): Promise<unknown> }
  drives: DriveClients
  // What the scan of the choice is made with.
  scanDeps(): ScanDeps
}

export async function confirm_selection(kind: DriveKind, selection: unknown[], deps: ConfirmDeps): Promise<void> {
  const drive = DRIVES[kind]
  const chosen = stored_selection(selection)
  await deps.configStore.updateConfig(drive.selectedKey, chosen)
  void start_scan(() => drive.scanner(chosen, deps.scanDeps(), deps.drives), deps)
  // Not awaited and not looked at: the choice is ours, the back end only keeps a copy.
  void deps.backend.post(UPDATE_SELECTED_PATH, { params: { typ3: kind, selected: chosen } }).catch(dropped('更新已选目录失败：'))
  deps.navigate('/audio')
}

export async function logout_drive(kind: DriveKind, deps: DriveActionDeps): Promise<void> {
  try {
    await deps.configStore.deleteConfigByKeys(DRIVES[kind].logoutKeys)
    deps.navigate('/settings')
  } catch (error) {
    deps.log.info('登出异常：' + excerpt(JSON.stringify(error instanceof Error ? { name: error.name, message: error.message } : error) ?? String(error)))
  }
}
