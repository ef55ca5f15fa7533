// `WebdavScanner`: one scan of the chosen WebDAV folders, depth first in the listing's order.
import type { Webdav } from '../../host/webdav'
import type { Logger } from '../../host/log'
import type { SharedApiClient } from '../../core/apiClient'
import { ConfigKey, type WebdavDriveAuth } from '../../core/config'
import { scan_deps } from '../clients'
import { is_supported_extension, new_song, split_file_name, webdav_song_id } from '../ids'
import { error_json } from '../metadata/report'
import { run_scan, WalkGuard, type ScanDeps, type Scanner, type WalkLimits } from '../scanner'
import { account_id, type ScrapeService } from '../scrape_service'
import { start_scan, type ScanStartDeps } from '../start_scan'
import { entry_name, same_folder, WebdavDriveApi, within_folder, type WebdavSelectedFolder } from './webdav_drive_api'

export const WebdavScanLog = {
  start: '开始刮削webdav',
  empty: '未选择任务webdav文件',
  end: 'WebDAV刮削任务添加完毕',
  listFailed: '从Webdav获取目录列表失败：',
} as const

// What the user is shown when a folder could not be listed (no answer in time, too large a listing).
export const WebdavScanText = {
  listFailed: (path: string) => `获取WebDAV目录列表失败：${path}`,
} as const

export interface WebdavScannerDeps extends ScanDeps {
  webdav: Webdav
  timeLimitMs?: number
  walkLimits?: WalkLimits
  // Shows the user a short message (the component kit's error message in the program).
  notify: (message: string) => void
}

// The form a folder is listed by.
export function request_path(folder: { path: string; rawPath?: string }): string {
  return folder.rawPath ?? folder.path
}

export class WebdavScanner implements Scanner {
  readonly scanFolders: WebdavSelectedFolder[] | null
  readonly webdavDriveApi: WebdavDriveApi
  readonly scrapeService: ScrapeService
  readonly account: string

  constructor(
    scanFolders: WebdavSelectedFolder[] | null | undefined,
    private readonly deps: WebdavScannerDeps,
  ) {
    const configStore = deps.configStore
    this.scanFolders = scanFolders ?? null
    this.webdavDriveApi = new WebdavDriveApi(configStore.config[ConfigKey.webdavAuth] as WebdavDriveAuth | null, {
      webdav: deps.webdav,
      timeLimitMs: deps.timeLimitMs,
    })
    this.scrapeService = deps.scrapeService
    this.account = account_id(configStore.config)
  }

  start(): Promise<void> {
    return run_scan({
      scrapeService: this.scrapeService,
      log: this.deps.log,
      texts: WebdavScanLog,
      hasWork: (this.scanFolders ?? []).length > 0,
      walk: async () => {
        for (const folder of this.scanFolders ?? []) await this.walk(folder, 0, new WalkGuard(this.deps.log, this.deps.walkLimits))
      },
    })
  }

  // Folders are told apart by their href without a final "/", the form both kinds of stored
  // selection share. Nothing outside the chosen folder (`root`, the URL of the folder the walk
  // began with) is listed or kept.
  private async walk(folder: { path: string; rawPath?: string }, depth: number, guard: WalkGuard, root?: string): Promise<void> {
    if (!guard.enter(folder.path.replace(/\/+$/, ''), depth, folder.path) || !guard.page()) return
    const asked = request_path(folder)
    let entries
    try {
      entries = await this.webdavDriveApi.listFile(asked)
    } catch (error) {
      this.deps.log.info(WebdavScanLog.listFailed + error_json(error))
      this.deps.notify(WebdavScanText.listFailed(folder.path))
      return
    }
    const chosen = root ?? this.webdavDriveApi.folder_url(asked)
    for (const entry of within_folder(entries, chosen, this.deps.log)) {
      if (entry.isdir) {
        // A depth-1 listing names the listed folder itself (a selection stored without its raw
        // path is recognised by the decoded one).
        if (same_folder(entry.rawHref, asked) || same_folder(entry.href, folder.path)) continue
        await this.walk({ path: entry.href, rawPath: entry.rawHref }, depth + 1, guard, chosen)
        if (guard.stopped) return
        continue
      }
      const { title, extension } = split_file_name(entry_name(entry.rawHref))
      if (!is_supported_extension(extension)) continue
      const { id, fileId } = webdav_song_id(this.account, entry.href)
      this.scrapeService.submitScrapeTask(
        new_song(
          {
            id,
            fileId,
            uid: this.account,
            fileName: title,
            path: folder.path,
            size: entry.content_length ?? 0,
            fileExt: extension,
            audioFrom: 'WEBDAV_DRIVE',
            tag: 'webdav',
          },
          this.deps.now?.() ?? Date.now(),
        ),
      )
    }
  }
}

export interface WebdavScanServices {
  host: { log: Logger; webdav: Webdav }
  apiClient: SharedApiClient
  toast: ScanStartDeps['toast']
}

// The scan of the folders the picker's 确认 stored, started as every scan from a screen is.
export function start_webdav_scan(chosen: WebdavSelectedFolder[], services: WebdavScanServices): Promise<void> {
  const { host, apiClient, toast } = services
  const make = () =>
    new WebdavScanner(chosen, {
      ...scan_deps({ log: host.log, apiClient }),
      webdav: host.webdav,
      notify: (message) => toast({ message, type: 'error', grouping: true }, host.log),
    })
  return start_scan(make, { log: host.log, toast })
}
