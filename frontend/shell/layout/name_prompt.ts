// The sidebar's playlist-name prompt. The message box is not part of the first screen, so this
// module is a chunk of its own, fetched with the first prompt.
import { ElMessageBox, type ElMessageBoxOptions, type MessageBoxData } from 'element-plus'

export function ask_name(message: string, options: ElMessageBoxOptions): Promise<MessageBoxData> {
  return ElMessageBox.prompt(message, options)
}
