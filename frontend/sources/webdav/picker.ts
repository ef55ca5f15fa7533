// The rows of the WebDAV folder picker for one shown folder.
import { entry_name, same_folder, type WebdavListEntry } from './webdav_drive_api'

export interface PickerRow {
  path: string
  folderName: string
  // The form the folder is listed by; see WebdavDriveApi.
  rawPath?: string
}

// "." (the shown folder), ".." (its parent, when there is one), then one row per folder of
// the listing in its order; files are not shown, and neither is the listing's entry for the
// shown folder itself.
export function picker_rows(current: PickerRow, parent: PickerRow | null, entries: WebdavListEntry[]): PickerRow[] {
  const rows: PickerRow[] = [{ path: current.path, folderName: '.', rawPath: current.rawPath }]
  if (parent) rows.push({ path: parent.path, folderName: '..', rawPath: parent.rawPath })
  const shown = current.rawPath ?? current.path
  for (const entry of entries) {
    if (!entry.isdir) continue
    if (same_folder(entry.rawHref, shown) || same_folder(entry.href, current.path)) continue
    rows.push({ path: entry.href, folderName: entry_name(entry.rawHref), rawPath: entry.rawHref })
  }
  return rows
}
