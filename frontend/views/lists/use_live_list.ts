// Glue for a paged view: the shown rows, the loader's "more" handler and the live merge on the
// view's collection. On "dbChange" the list starts again from its first page; a merge that
// reopens a list read to its end starts the loader again after the rows shown.
import { ref, shallowReactive, shallowRef } from 'vue'
import type { StateHandler } from 'v3-infinite-loading/lib/types'
import type { CollectionName } from '../../library-db'
import { LiveList, MERGE_CUT, type Keyed, type LiveListSource } from './live_list'
import { use_collection } from './use_collection'

export function use_live_list<T extends Keyed, C>(name: CollectionName, source: LiveListSource<T, C>) {
  const items = shallowRef<T[]>(shallowReactive([]))
  // A new value mounts a new loader, which asks for a page at once.
  const generation = ref(0)
  let list = new LiveList<T, C>(items.value, source, { cut: MERGE_CUT })

  const more = async (state: StateHandler) => {
    const mine = list
    try {
      const outcome = await mine.loadMore()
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
