// The address a cover element shows for a storage key that may change while it is shown.
import { ref, watch, type Ref } from 'vue'
import type { CoverCache } from './cover_cache'
import { Latest } from '../latest'

// Loads are not cancelled; one whose key has changed since it started is dropped, so a slow
// earlier cover (the previous song's in the player bar) cannot replace the current one.
// `loading` is shown until the load answers, and instead of a cover that cannot be had.
export function use_cover(source: () => string | null | undefined, cache: Pick<CoverCache, 'load'>, loading: string): Ref<string> {
  const shown = ref(loading)
  const latest = new Latest()
  watch(
    source,
    (key) => {
      const current = latest.start()
      const show = (url: string | null) => {
        if (current()) shown.value = url ?? loading
      }
      void cache.load(key, show).then(show)
    },
    { immediate: true },
  )
  return shown
}
