// The grids' one-item menu: "删除", without asking.
import type { ContextMenu } from '../../host/window'

export async function remove_menu(menu: ContextMenu, remove: () => Promise<void>): Promise<boolean> {
  try {
    if ((await menu.popup([{ id: 'remove', text: '删除' }])) !== 'remove') return false
    await remove()
    return true
  } catch {
    return false
  }
}
