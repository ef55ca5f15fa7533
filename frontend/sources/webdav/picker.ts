// The rows of the WebDAV folder picker for one shown folder.
import { entry_name, same_folder, within_folder, type WebdavDriveApi, type WebdavListEntry } from './webdav_drive_api'
import { dropped, type Logger } from '../../host/log'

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

// The picker's listings. Each listing takes a ticket; the answer of a folder that is no longer
// the one shown (the user opened another meanwhile) is dropped, so its rows never land under
// the other folder. Only entries below the shown folder become rows (see within_folder).
export class PickerListing {
  private m_shown = 0

  constructor(
    private readonly m_api: Pick<WebdavDriveApi, 'listFile' | 'folder_url'>,
    private readonly m_log: Logger,
  ) {}

  // `show` gets the "." and ".." rows at once and the full rows once the listing is in; a
  // failed listing leaves the first ones and shows no message.
  async list(current: PickerRow, parent: PickerRow | null, show: (rows: PickerRow[]) => void): Promise<void> {
    const ticket = ++this.m_shown
    show(picker_rows(current, parent, []))
    const path = current.rawPath ?? current.path
    let entries: WebdavListEntry[]
    try {
      entries = await this.m_api.listFile(path)
    } catch (error) {
      dropped('列出 WebDAV 目录失败：')(error)
      return
    }
    if (ticket === this.m_shown) show(picker_rows(current, parent, within_folder(entries, this.m_api.folder_url(path), this.m_log)))
  }
}
