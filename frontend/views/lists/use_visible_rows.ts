// Which rows of a list of fixed-height rows a scrolling container shows: the rows in view and a
// screen's worth on either side, so a long list costs what one screen of rows costs to draw and
// keep, however far it has been paged or scrolled.
import { computed, onBeforeUnmount, onMounted, ref, type Ref } from 'vue'

export interface VisibleRows {
  // The first drawn row and the one after the last.
  start: number
  end: number
  // The space kept above and below the drawn rows, in pixels.
  before: number
  after: number
}

// Rows drawn above and below the view, in screens.
const SPARE_SCREENS = 1

export function visible_rows(count: number, rowHeight: number, scrollTop: number, viewHeight: number): VisibleRows {
  const spare = Math.ceil(viewHeight / rowHeight) * SPARE_SCREENS
  const first = Math.floor(Math.max(0, scrollTop) / rowHeight)
  const start = Math.max(0, Math.min(count, first - spare))
  const end = Math.max(start, Math.min(count, Math.ceil((scrollTop + viewHeight) / rowHeight) + spare))
  return { start, end, before: start * rowHeight, after: (count - end) * rowHeight }
}

// Follows the scroll position and height of the scrolling container the rows begin at the top
// of: the parent element of `rows`. Before it has been measured a screen is the window's height.
export function use_visible_rows(rows: Ref<HTMLElement | null>, count: () => number, rowHeight: number) {
  const scrollTop = ref(0)
  const viewHeight = ref(window.innerHeight)
  let container: HTMLElement | null = null
  const measure = () => {
    const el = container
    if (!el) return
    scrollTop.value = el.scrollTop
    if (el.clientHeight > 0) viewHeight.value = el.clientHeight
  }
  let resizes: ResizeObserver | null = null
  onMounted(() => {
    const el = (container = rows.value?.parentElement ?? null)
    if (!el) return
    el.addEventListener('scroll', measure, { passive: true })
    resizes = new ResizeObserver(measure)
    resizes.observe(el)
    measure()
  })
  onBeforeUnmount(() => {
    container?.removeEventListener('scroll', measure)
    resizes?.disconnect()
  })
  return computed(() => visible_rows(count(), rowHeight, scrollTop.value, viewHeight.value))
}
