// What the drive screens' buttons do: "确认" keeps the choice, scans it, tells the back end and
// shows the songs; "登出" forgets the drive's tokens and choice and goes back to the settings.
import { excerpt, type Logger } from '../../host/log'
import { apiClient } from '../../core/apiClient'
import { ConfigKey } from '../../core/config'
import type { ConfigStore } from '../../core/configStore'
import type { ScanDeps, Scanner } from '../scanner'
import { AliyunScanner, BaiduScanner } from './scanners'
import { dropped } from '../../host/log'

export const UPDATE_SELECTED_PATH = '/3rd_drive/v2/update_selected'

export type DriveKind = 'ALIYUN_DRIVE' | 'BAIDU_DRIVE'

interface DriveSpec {
  selectedKey: string
  // Deleted by "登出": Aliyun keeps its backup and resource drive ids for the next link.
  logoutKeys: string[]
  scanner(selection: unknown[], deps: ScanDeps): Scanner
}

const DRIVES: Record<DriveKind, DriveSpec> = {
  ALIYUN_DRIVE: {
    selectedKey: ConfigKey.aliyunSelected,
    logoutKeys: [ConfigKey.aliyunSelected, ConfigKey.aliyunDriveId, ConfigKey.aliyunAuth],
    scanner: (selection, deps) => new AliyunScanner(selection, deps),
  },
  BAIDU_DRIVE: {
    selectedKey: ConfigKey.baiduSelected,
    logoutKeys: [ConfigKey.baiduSelected, ConfigKey.baiduAuth],
    scanner: (selection, deps) => new BaiduScanner(selection, deps),
  },
}

export interface DriveActionDeps {
  configStore: ConfigStore
  navigate(path: string): unknown
  log: Logger
  backend?: { post(path: string, options?: { params?: Record<string, unknown> }): Promise<unknown> }
}

export interface ConfirmDeps extends DriveActionDeps {
  // What the scan of the choice is made with.
  scanDeps(): ScanDeps
}

export async function confirm_selection(kind: DriveKind, selection: unknown[], deps: ConfirmDeps): Promise<void> {
  const drive = DRIVES[kind]
  const chosen = selection.map((folder) => ({ ...(folder as object) }))
  await deps.configStore.updateConfig(drive.selectedKey, chosen)
  void drive.scanner(chosen, deps.scanDeps()).start()
  // Not awaited and not looked at: the choice is ours, the back end only keeps a copy.
  void (deps.backend ?? apiClient).post(UPDATE_SELECTED_PATH, { params: { typ3: kind, selected: chosen } }).catch(dropped('更新已选目录失败：'))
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
