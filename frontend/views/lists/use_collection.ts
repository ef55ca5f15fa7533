// Glue for a view that follows one collection: the change listener goes on at mount, moves to
// the new database on "dbChange" (an account change, after which the view reloads) and goes
// at unmount. Batches are handled one after the other.
import { onBeforeUnmount, onMounted } from 'vue'
import { appBus, collection, type ChangeBatch, type CollectionName, type ListenerToken } from '../../library-db'
import { dropped } from '../../host/log'

export function use_collection(name: CollectionName, onBatch: (batch: ChangeBatch) => Promise<void> | void, reload: () => void): void {
  let token: ListenerToken | null = null
  let queue: Promise<void> = Promise.resolve()
  const attach = () => {
    token?.remove()
    token = null
    try {
      token = collection(name).addChangeListener((batch) => {
        queue = queue.then(() => onBatch(batch)).catch(dropped('处理数据变化失败：'))
      })
    } catch (error) {
      // No database open; the next "dbChange" attaches.
      dropped('监听数据变化失败：')(error)
    }
  }
  const onDbChange = () => {
    attach()
    reload()
  }
  onMounted(() => {
    attach()
    appBus.on('dbChange', onDbChange)
  })
  onBeforeUnmount(() => {
    appBus.off('dbChange', onDbChange)
    token?.remove()
    token = null
  })
}
