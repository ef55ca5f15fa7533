// The store "syncStore": what every running scan has found and done, shared by all scanners
// and shown by the header. It lives as long as the page and is never stored.
//
// A scan group is one scanner run: it opens with the run's before-task and closes with its
// after-task. While any group is open `syncStatus` is true; when the last one closes the
// counters of that round go back to 0.
import { defineStore } from 'pinia'

export interface ScrapeStatus {
  // Songs submitted since all groups last closed.
  scanCnt: number
  // Songs submitted and not yet finished.
  todoCnt: number
  // Songs finished since all groups last closed.
  completedCnt: number
  // Scan groups now open.
  taskGroupCnt: number
}

export const useSyncStore = defineStore('syncStore', {
  state: () => ({
    scrapeStatus: { scanCnt: 0, todoCnt: 0, completedCnt: 0, taskGroupCnt: 0 } as ScrapeStatus,
    syncStatus: false,
  }),
  actions: {
    taskCntIncrement(): void {
      this.scrapeStatus.todoCnt += 1
      this.scrapeStatus.scanCnt += 1
    },
    taskCntDecrement(): void {
      this.scrapeStatus.todoCnt -= 1
      this.scrapeStatus.completedCnt += 1
    },
    taskGroupCntIncrement(): void {
      this.syncStatus = true
      this.scrapeStatus.taskGroupCnt += 1
    },
    taskGroupCntDecrement(): void {
      this.scrapeStatus.taskGroupCnt -= 1
      if (this.scrapeStatus.taskGroupCnt === 0) {
        this.syncStatus = false
        // todoCnt is 0 by now: a group closes only after every song submitted before it.
        this.scrapeStatus.scanCnt = 0
        this.scrapeStatus.completedCnt = 0
      }
    },
  },
})

export type SyncStore = ReturnType<typeof useSyncStore>

// What the scrape pipeline needs of the store; tests may hand in a plain object.
export type SyncCounters = Pick<
  SyncStore,
  'taskCntIncrement' | 'taskCntDecrement' | 'taskGroupCntIncrement' | 'taskGroupCntDecrement'
>
