// `AliyunScanner` and `BaiduScanner`: one scan of the folders chosen on a drive. Each walks
// its folders one after the other, depth first in the listing's order, and submits one song
// per supported file the moment its page arrives. A listing that fails ends the walk of that
// folder only (songs of its earlier pages stay submitted).
import { aliyun_song_id, baidu_song_id, is_supported_extension, new_song, split_file_name } from '../ids'
import { run_scan, WalkCutLog, WalkGuard, type ScanDeps, type Scanner, type WalkLimits } from '../scanner'
import { account_id, type ScrapeService } from '../scrape_service'
import { BAIDU_PAGE_SIZE, fs_id_value } from '../../drive-api/baidu_api'
import { error_text } from '../../drive-api/drive_http'
import type { AliyunDriveApi, BaiduDriveApi, BaiduFileEntry } from '../../drive-api/types'

export const AliyunScanLog = {
  start: '开始刮削阿里云',
  empty: '未选择任务阿里云文件',
  end: '阿里云刮削任务添加完毕',
  listFailed: '从阿里云盘获取目录列表失败：',
} as const

export const BaiduScanLog = {
  start: '开始刮削百度网盘',
  empty: '未选择任务百度网盘文件',
  end: '百度网盘刮削任务添加完毕',
  listFailed: '从百度网盘获取目录列表失败：',
} as const

export interface AliyunFolder {
  fileId: string
  path: string
  driveId: string
}

export interface BaiduFolder {
  fileId: string | number
  path: string
}

export interface DriveScannerDeps<Api> extends ScanDeps {
  // The drive's client.
  api: Api
  walkLimits?: WalkLimits
}

// The folder an entry lies in, cut at the last "/" of its drive path: /Music/Pop/a.mp3 lies
// in /Music/Pop, /a.mp3 in /.
export function parent_folder(path: string): string {
  const slash = path.lastIndexOf('/')
  return slash <= 0 ? '/' : path.slice(0, slash)
}

abstract class DriveScanner<Api, Folder> implements Scanner {
  readonly scrapeService: ScrapeService
  readonly scanFolders: Folder[]
  // The account of the configuration when the scanner was made.
  readonly account: string

  constructor(
    scanFolders: unknown,
    protected readonly deps: DriveScannerDeps<Api>,
  ) {
    this.scanFolders = Array.isArray(scanFolders) ? (scanFolders as Folder[]) : []
    this.account = account_id(deps.configStore.config)
    this.scrapeService = deps.scrapeService
  }

  protected now(): number {
    return this.deps.now?.() ?? Date.now()
  }

  protected abstract texts: { start: string; empty: string; end: string; listFailed: string }
  // Lists `folder`, `depth` folders below the chosen one, and walks what it holds.
  protected abstract walk(folder: Folder, depth: number, guard: WalkGuard): Promise<void>

  start(): Promise<void> {
    return run_scan({
      scrapeService: this.scrapeService,
      log: this.deps.log,
      texts: this.texts,
      hasWork: this.scanFolders.length > 0,
      walk: async () => {
        for (const folder of this.scanFolders) await this.walk(folder, 0, new WalkGuard(this.deps.log, this.deps.walkLimits))
      },
    })
  }

  protected list_failed(error: unknown): void {
    this.deps.log.info(this.texts.listFailed + error_text(error))
  }
}

export class AliyunScanner extends DriveScanner<AliyunDriveApi, AliyunFolder> {
  protected texts = AliyunScanLog

  protected async walk(folder: AliyunFolder, depth: number, guard: WalkGuard): Promise<void> {
    if (!guard.enter(`${folder.driveId}/${folder.fileId}`, depth, folder.path)) return
    // A listing that hands out a marker it gave before would page round for ever.
    const markers = new Set<string>()
    let marker: string | undefined
    do {
      if (!guard.page()) return
      let page
      try {
        page = await this.deps.api.listFile(folder.fileId, folder.driveId, 'all', marker)
      } catch (error) {
        this.list_failed(error)
        return
      }
      for (const item of page.items ?? []) {
        const name = String(item.name ?? '')
        if (item.type === 'folder') {
          await this.walk({ fileId: String(item.file_id), path: `${folder.path}/${name}`, driveId: String(item.drive_id) }, depth + 1, guard)
          if (guard.stopped) return
          continue
        }
        const extension = typeof item.file_extension === 'string' ? item.file_extension : ''
        if (!is_supported_extension(extension)) continue
        const fileId = String(item.file_id)
        this.scrapeService.submitScrapeTask(
          new_song(
            {
              id: aliyun_song_id(this.account, fileId),
              fileId,
              uid: this.account,
              fileName: split_file_name(name).title,
              path: folder.path,
              size: Number(item.size ?? 0),
              fileExt: extension,
              audioFrom: 'ALIYUN_DRIVE',
              tag: 'aliyun',
              driveId: String(item.drive_id),
            },
            this.now(),
          ),
        )
      }
      marker = page.next_marker || undefined
      if (marker !== undefined) {
        if (markers.has(marker)) {
          this.deps.log.info(WalkCutLog.marker + folder.path)
          return
        }
        markers.add(marker)
      }
    } while (marker)
  }
}

export class BaiduScanner extends DriveScanner<BaiduDriveApi, BaiduFolder> {
  protected texts = BaiduScanLog

  protected async walk(folder: BaiduFolder, depth: number, guard: WalkGuard): Promise<void> {
    if (!guard.enter(folder.path, depth, folder.path)) return
    for (let start = 0; ; start += BAIDU_PAGE_SIZE) {
      if (!guard.page()) return
      let page: BaiduFileEntry[] | undefined
      try {
        page = await this.deps.api.listFile(folder.path, start, BAIDU_PAGE_SIZE)
      } catch (error) {
        this.list_failed(error)
        return
      }
      if (!page || page.length === 0) return
      for (const entry of page) {
        if (entry.isdir === 1) {
          await this.walk({ fileId: fs_id_value(entry.fs_id), path: entry.path }, depth + 1, guard)
          if (guard.stopped) return
          continue
        }
        const { title, extension } = split_file_name(entry.server_filename)
        if (!is_supported_extension(extension)) continue
        this.scrapeService.submitScrapeTask(
          new_song(
            {
              id: baidu_song_id(this.account, String(entry.fs_id)),
              fileId: fs_id_value(entry.fs_id),
              uid: this.account,
              fileName: title,
              path: parent_folder(entry.path),
              size: Number(entry.size ?? 0),
              fileExt: extension,
              audioFrom: 'BAIDU_DRIVE',
              tag: 'baidu',
            },
            this.now(),
          ),
        )
      }
      if (page.length < BAIDU_PAGE_SIZE) return
    }
  }
}
