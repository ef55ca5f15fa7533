// `LocalScanner`: one scan of the chosen local folder. It walks the folder depth first in the
// listing's order and submits one song per supported file the moment it finds it; it reads
// nothing of the files but their sizes (from the listing, or asked file by file where the
// listing has none) and never writes into the folder.
//
// The file service reports a symbolic link as a link only (neither file nor folder), so links
// are passed over and never followed.
import { join_path, type FileSystem } from '../../host/fs'
import type { ConfigMap } from '../../core/config'
import { is_supported_extension, local_song_id, new_song, split_file_name } from '../ids'
import { error_json } from '../metadata/report'
import { run_scan, type ScanDeps, type Scanner } from '../scanner'
import { account_id, type ScrapeService } from '../scrape_service'

export const LocalScanLog = {
  start: '开始刮削本地',
  empty: '未选择本地目录',
  end: '本地刮削任务添加完毕',
  listFailed: '读取本地目录失败：',
  sizeFailed: '读取本地文件大小失败，已跳过：',
} as const

export interface LocalPath {
  // The chosen folder as an absolute path.
  localFolder: string
}

export interface LocalScannerDeps extends ScanDeps {
  fs: FileSystem
}

export class LocalScanner implements Scanner {
  readonly scrapeService: ScrapeService
  readonly localPath: LocalPath
  readonly configStore: { config: ConfigMap }

  constructor(
    localPath: LocalPath,
    private readonly deps: LocalScannerDeps,
  ) {
    this.localPath = localPath
    this.configStore = deps.configStore
    this.scrapeService = deps.scrapeService
  }

  start(): Promise<void> {
    return run_scan({
      scrapeService: this.scrapeService,
      log: this.deps.log,
      texts: LocalScanLog,
      hasWork: !!this.localPath.localFolder,
      walk: () => this.fetchFile(this.localPath),
    })
  }

  // Walks one folder: sub-folders completely where the listing names them, files submitted
  // when their extension is one of the supported ones.
  async fetchFile({ localFolder }: LocalPath): Promise<void> {
    let entries
    try {
      entries = await this.deps.fs.readDir(localFolder)
    } catch (error) {
      this.deps.log.info(LocalScanLog.listFailed + localFolder + ' ' + error_json(error))
      return
    }
    for (const entry of entries) {
      const path = join_path(localFolder, entry.name)
      if (entry.isDirectory) {
        await this.fetchFile({ localFolder: path })
        continue
      }
      if (!entry.isFile) continue
      const { title, extension } = split_file_name(entry.name)
      if (!is_supported_extension(extension)) continue
      let size: number
      try {
        size = entry.size ?? (await this.deps.fs.size(path))
      } catch (error) {
        // One unreadable file (on Linux, a name that is not UTF-8) must not end the walk.
        this.deps.log.info(LocalScanLog.sizeFailed + path + ' ' + error_json(error))
        continue
      }
      const { id, fileId } = local_song_id(path)
      this.scrapeService.submitScrapeTask(
        new_song(
          {
            id,
            fileId,
            uid: account_id(this.configStore.config),
            fileName: title,
            path: localFolder,
            size,
            fileExt: extension,
            audioFrom: 'LOCAL_FILE_SYSTEM',
            tag: 'local',
          },
          this.deps.now?.() ?? Date.now(),
        ),
      )
    }
  }
}
