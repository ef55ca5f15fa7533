// The grids' one-item menu: "删除", without asking.
import type { ContextMenu } from '../../host/window'
import { dropped } from '../../host/log'

export async function remove_menu(menu: ContextMenu, remove: () => Promise<void>): Promise<boolean> {
  try {
    if ((await menu.popup([{ id: 'remove', text: '删除' }])) !== 'remove') return false
    await remove()
    return true
  } catch (error) {
    dropped('删除失败：')(error)
    return false
  }
}
