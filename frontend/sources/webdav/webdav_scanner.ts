// `WebdavScanner`: one scan of the chosen WebDAV folders, depth first in the listing's order.
import type { Logger } from '../../host/log'
import type { Webdav } from '../../host/webdav'
import { ConfigKey, type WebdavDriveAuth } from '../../core/config'
import { toast } from '../../core/late_parts'
import { is_supported_extension, new_song, split_file_name, webdav_song_id } from '../ids'
import { error_json } from '../metadata/report'
import { run_scan, WalkGuard, type ScanDeps, type Scanner, type WalkLimits } from '../scanner'
import { account_id, type ScrapeService } from '../scrape_service'
import { entry_name, same_folder, WebdavDriveApi, type WebdavSelectedFolder } from './webdav_drive_api'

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
  // Shows the user a short message; by default the component kit's error message.
  notify?: (message: string) => void
}

function show_error(message: string): void {
  toast({ message, type: 'error', grouping: true })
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
  private readonly m_log: Logger
  private readonly m_now: () => number
  private readonly m_limits?: WalkLimits
  private readonly m_notify: (message: string) => void

  constructor(scanFolders: WebdavSelectedFolder[] | null | undefined, deps: WebdavScannerDeps) {
    const configStore = deps.configStore
    this.scanFolders = scanFolders ?? null
    this.webdavDriveApi = new WebdavDriveApi(configStore.config[ConfigKey.webdavAuth] as WebdavDriveAuth | null, {
      webdav: deps.webdav,
      timeLimitMs: deps.timeLimitMs,
    })
    this.scrapeService = deps.scrapeService
    this.account = account_id(configStore.config)
    this.m_log = deps.log
    this.m_now = deps.now ?? (() => Date.now())
    this.m_limits = deps.walkLimits
    this.m_notify = deps.notify ?? show_error
  }

  start(): Promise<void> {
    return run_scan({
      scrapeService: this.scrapeService,
      log: this.m_log,
      texts: WebdavScanLog,
      hasWork: (this.scanFolders ?? []).length > 0,
      walk: async () => {
        for (const folder of this.scanFolders ?? []) await this.walk(folder, 0, new WalkGuard(this.m_log, this.m_limits))
      },
    })
  }

  // Folders are told apart by their href without a final "/", the form both kinds of stored
  // selection share.
  private async walk(folder: { path: string; rawPath?: string }, depth: number, guard: WalkGuard): Promise<void> {
    if (!guard.enter(folder.path.replace(/\/+$/, ''), depth, folder.path) || !guard.page()) return
    const asked = request_path(folder)
    let entries
    try {
      entries = await this.webdavDriveApi.listFile(asked)
    } catch (error) {
      this.m_log.info(WebdavScanLog.listFailed + error_json(error))
      this.m_notify(WebdavScanText.listFailed(folder.path))
      return
    }
    if (!entries) return
    for (const entry of entries) {
      if (entry.isdir) {
        // A depth-1 listing names the listed folder itself (a selection stored without its raw
        // path is recognised by the decoded one).
        if (same_folder(entry.rawHref, asked) || same_folder(entry.href, folder.path)) continue
        await this.walk({ path: entry.href, rawPath: entry.rawHref }, depth + 1, guard)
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
          this.m_now(),
        ),
      )
    }
  }
}
