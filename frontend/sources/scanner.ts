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
