// How every source scanner runs: log its start; with nothing to scan, log so and stop without
// opening a scan group; otherwise open the group, walk the folders one after the other
// (submitting each song as it is found), log the end of the walk and close the group. The
// group is closed whatever happened during the walk.
import type { Logger } from '../host/log'
import type { ConfigMap } from '../core/config'
import { error_json } from './metadata/report'
import type { ScrapeService } from './scrape_service'

// What every scanner is made with, all given by its caller: the log, the configuration (its
// account is the run's) and the scrape service of its run.
export interface ScanDeps {
  log: Logger
  configStore: { config: ConfigMap }
  scrapeService: ScrapeService
  now?: () => number
}

export interface Scanner {
  // Resolves once the walk has ended and the closing task is queued; never rejects.
  start(): Promise<void>
}

export interface ScanTexts {
  start: string
  empty: string
  end: string
}

export interface ScanRun {
  scrapeService: ScrapeService
  log: Logger
  texts: ScanTexts
  // False when nothing was chosen to scan.
  hasWork: boolean
  walk(): Promise<void>
}

export const WALK_FAILED = '扫描中断：'

export async function run_scan(run: ScanRun): Promise<void> {
  run.log.info(run.texts.start)
  if (!run.hasWork) {
    run.log.info(run.texts.empty)
    return
  }
  run.scrapeService.submitDoBeforeTask()
  try {
    await run.walk()
  } catch (error) {
    // The sources handle their own listing failures; this is anything else.
    run.log.info(WALK_FAILED + error_json(error))
  } finally {
    run.log.info(run.texts.end)
    run.scrapeService.submitDoAfterTask()
  }
}

// The bounds of one walk (a chosen folder and all below it), so that a server whose listings
// loop or never end cannot keep a scan (and its counter) going: a folder already listed in
// the walk is passed over (a folder that lists its parent or itself), at most this many
// folders deep, at most this many listing requests.
export const MAX_WALK_DEPTH = 32
export const MAX_WALK_PAGES = 10_000

export const WalkCutLog = {
  visited: '跳过已扫描过的目录：',
  marker: '分页标记重复，停止翻页：',
  depth: '目录层级超过上限，跳过：',
  pages: '目录列表请求数超过上限，停止扫描：',
} as const

export interface WalkLimits {
  depth: number
  pages: number
}

// One walk's record of what it listed. Every cut is logged.
export class WalkGuard {
  private readonly m_visited = new Set<string>()
  private m_pages = 0
  private m_stopped = false

  constructor(
    private readonly m_log: Logger,
    private readonly m_limits: WalkLimits = { depth: MAX_WALK_DEPTH, pages: MAX_WALK_PAGES },
  ) {}

  // True once the request budget is spent: the walk ends, folder after folder.
  get stopped(): boolean {
    return this.m_stopped
  }

  // Whether the folder `key` (shown in the log as `shown`), `depth` folders below the chosen
  // one, is to be listed; a folder taken is marked as visited.
  enter(key: string, depth: number, shown: string): boolean {
    if (this.m_stopped) return false
    if (this.m_visited.has(key)) {
      this.m_log.info(WalkCutLog.visited + shown)
      return false
    }
    if (depth > this.m_limits.depth) {
      this.m_log.info(WalkCutLog.depth + shown)
      return false
    }
    this.m_visited.add(key)
    return true
  }

  // Whether one more listing request may go out.
  page(): boolean {
    if (this.m_stopped) return false
    if (this.m_pages >= this.m_limits.pages) {
      this.m_stopped = true
      this.m_log.info(WalkCutLog.pages + this.m_limits.pages)
      return false
    }
    this.m_pages += 1
    return true
  }
}
