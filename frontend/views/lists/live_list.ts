// A shown list of library records that pages in as the user scrolls and follows the database's
// change batches (the live list merge shared by the song list, the album and artist grids and
// the recently added list).
import type { ChangeBatch } from '../../library-db'
import { dropped } from '../../host/log'

export interface Keyed {
  id: string
}

export type PageOutcome = 'loaded' | 'complete'
// 'reopened': the list had been read to its end, and the batch cut rows off it that only a
// next page can bring back (a scan adding songs to a list opened while empty, say).
export type MergeOutcome = 'merged' | 'reopened'

export interface LiveListSource<T extends Keyed, C> {
  // The page after the row whose cursor is given (null: the first page).
  readPage(after: C | null): Promise<T[]>
  // Where a row stands in the list's order; taken when the row is read from a page.
  cursorOf(row: T): C
  readOne(id: string): Promise<T | null>
}

export interface LiveListOptions {
  // After each change batch the list keeps at most this many rows (null: no cut).
  cut: number | null
}

export const MERGE_CUT = 100

export class LiveList<T extends Keyed, C> {
  // Where each row read from a page stood when it was read: an update that changes a shown
  // row's order values in place must not move the next page's start.
  private m_cursors = new Map<string, C>()
  // True from a page that came back empty until a cut drops rows again.
  private m_complete = false

  constructor(
    readonly items: T[],
    private readonly m_source: LiveListSource<T, C>,
    private readonly m_options: LiveListOptions = { cut: MERGE_CUT },
  ) {}

  // The next page goes after the last row shown, so rows added at the top, taken out or cut
  // meanwhile neither repeat nor skip a song. Rejects when the read fails.
  async loadMore(): Promise<PageOutcome> {
    const last = this.items[this.items.length - 1]
    const after = last ? (this.m_cursors.get(last.id) ?? this.m_source.cursorOf(last)) : null
    const rows = await this.m_source.readPage(after)
    if (rows.length === 0) {
      this.m_complete = true
      return 'complete'
    }
    const shown = new Set(this.items.map((item) => item.id))
    for (const row of rows) {
      if (shown.has(row.id)) continue
      shown.add(row.id)
      this.m_cursors.set(row.id, this.m_source.cursorOf(row))
      this.items.push(row)
    }
    return 'loaded'
  }

  // One change batch, change after change in the batch's order.
  async merge(batch: ChangeBatch): Promise<MergeOutcome> {
    for (const change of batch.values()) {
      const at = this.items.findIndex((item) => item.id === change.id)
      if (change.deleted) {
        if (at >= 0) this.remove_at(at)
        continue
      }
      try {
        if (change.revision.startsWith('1-')) {
          if (at >= 0) continue
          const row = await this.m_source.readOne(change.id)
          if (row && !this.items.some((item) => item.id === row.id)) this.items.unshift(row)
        } else if (at >= 0) {
          const row = await this.m_source.readOne(change.id)
          const now = this.items.findIndex((item) => item.id === change.id)
          if (row && now >= 0) this.items.splice(now, 1, row)
        }
      } catch (error) {
        // A document that cannot be read any more is skipped.
        dropped('读取变化的文档失败：')(error)
      }
    }
    const cut = this.m_options.cut
    if (cut !== null && this.items.length > cut) {
      for (const item of this.items.slice(cut)) this.m_cursors.delete(item.id)
      this.items.splice(cut)
      if (this.m_complete) {
        this.m_complete = false
        return 'reopened'
      }
    }
    return 'merged'
  }

  private remove_at(at: number): void {
    const [gone] = this.items.splice(at, 1)
    this.m_cursors.delete(gone.id)
  }
}
