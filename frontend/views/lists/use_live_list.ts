// Glue for a paged view: the shown rows, the loader's "more" handler and the live merge on the
// view's collection. On "dbChange" the list starts again from its first page; a merge that
// reopens a list read to its end starts the loader again after the rows shown.
import { ref, shallowReactive, shallowRef } from 'vue'
import type { StateHandler } from 'v3-infinite-loading/lib/types'
import type { CollectionName } from '../../library-db'
import { LiveList, MERGE_CUT, type Keyed, type LiveListSource, type PageOutcome } from './live_list'
import { use_collection } from './use_collection'
import { dropped } from '../../host/log'

export function use_live_list<T extends Keyed, C>(name: CollectionName, source: LiveListSource<T, C>) {
  const items = shallowRef<T[]>(shallowReactive([]))
  // A new value mounts a new loader, which asks for a page at once.
  const generation = ref(0)
  let list = new LiveList<T, C>(items.value, source, { cut: MERGE_CUT })
  // The first page is read as the list is made, not when the loader first finds itself in
  // view (a rendered frame after the mount, which a busy page makes late); the loader's first
  // ask takes that read over instead of reading again.
  let first: { list: LiveList<T, C>; page: Promise<PageOutcome> } | null = null

  const more = async (state: StateHandler) => {
    const mine = list
    const begun = first?.list === mine ? first.page : null
    first = null
    try {
      const outcome = await (begun ?? mine.loadMore())
      if (mine !== list) return
      if (outcome === 'complete') state.complete()
      else state.loaded()
    } catch {
      if (mine === list) state.error()
    }
  }
  const reload = () => {
    items.value = shallowReactive([])
    list = new LiveList<T, C>(items.value, source, { cut: MERGE_CUT })
    const page = list.loadMore()
    // A failure reaches the loader's first ask, which shows it; here it is only logged.
    page.catch(dropped('读取列表首页失败：'))
    first = { list, page }
    generation.value++
  }
  reload()
  use_collection(
    name,
    async (batch) => {
      const mine = list
      if ((await mine.merge(batch)) === 'reopened' && mine === list) generation.value++
    },
    reload,
  )
  return { items, more, generation }
}
