// Parts the layout does not need to show (the drag support, the component kit's pop-ups and
// messages) are fetched after its mount or on first use, so the page's first part stays small.
import { onMounted, shallowRef, type ShallowRef } from 'vue'
import type { MessageOptions } from 'element-plus'
import type { Logger } from '../host/log'
import { use_host } from './services'

// Loads a part once the calling component is mounted. Until it arrives the component shows a
// plain stand-in in its place; a part that fails to arrive is logged, and the stand-in stays.
export function load_after_mount<T>(what: string, load: () => Promise<T>): ShallowRef<T | null> {
  const loaded = shallowRef<T | null>(null)
  const host = use_host()
  onMounted(() => {
    load().then(
      (part) => (loaded.value = part),
      (error: unknown) => host.log.warn(`${what}加载失败：${String(error)}`),
    )
  })
  return loaded
}

export const late_kit = () => import('./late_kit')

// The component kit's short message, shown as soon as its component is there; `log` learns
// when the component cannot be had.
export function toast(options: MessageOptions, log: Logger): void {
  late_kit().then(
    ({ ElMessage }) => void ElMessage(options),
    (error: unknown) => log.warn(`消息加载失败：${String(error)}`),
  )
}
