// The state of a drive folder picker: the breadcrumb (whose last entry is the folder shown),
// the rows loaded so far, paging while the user scrolls, and the folders ticked.
//
// A page that arrives after another folder was opened belongs to no list on screen and is
// dropped; a failed page ends the loading of that folder.
import { computed, ref, type Ref } from 'vue'

export interface PickerRow {
  path: string
  name: string
  fileId: string | number
  // Only folders can be ticked.
  disabled: boolean
  type: string
  // Aliyun Drive only.
  driveId?: string
}

// A ticked folder as the configuration keeps it: {fileId, path} plus driveId on Aliyun Drive.
export type SelectedFolder = Pick<PickerRow, 'fileId' | 'path' | 'driveId'>

// How one drive lists a folder page by page; `Cursor` is its position (a marker, an offset).
export interface PageSource<Cursor> {
  first(): Cursor
  // The rows of one page and the position of the next, or null when this was the last one.
  page(folder: PickerRow, cursor: Cursor): Promise<{ rows: PickerRow[]; next: Cursor | null }>
}

// What the infinite-scroll component hands a load.
export interface LoadState {
  loaded(): void
  complete(): void
  error(): void
}

export function selection_value(row: PickerRow): SelectedFolder {
  const value: SelectedFolder = { fileId: row.fileId, path: row.path }
  if (row.driveId !== undefined) value.driveId = row.driveId
  return value
}

export function same_folder(a: SelectedFolder, b: SelectedFolder): boolean {
  return String(a.fileId) === String(b.fileId) && a.path === b.path && (a.driveId ?? null) === (b.driveId ?? null)
}

// The ticked folders, starting from the stored choice; compared by value.
export function use_selection(stored: unknown) {
  const selection = ref<SelectedFolder[]>(Array.isArray(stored) ? stored.map((s) => ({ ...(s as SelectedFolder) })) : [])
  const ticked = (row: PickerRow) => selection.value.some((s) => same_folder(s, selection_value(row)))
  function tick(row: PickerRow, on: boolean): void {
    const value = selection_value(row)
    const rest = selection.value.filter((s) => !same_folder(s, value))
    selection.value = on ? [...rest, value] : rest
  }
  return { selection, ticked, tick }
}

export function use_folder_browser<Cursor>(home: PickerRow, source: PageSource<Cursor>) {
  const breadcrumb: Ref<PickerRow[]> = ref([home])
  const rows: Ref<PickerRow[]> = ref([])
  const current = computed(() => breadcrumb.value[breadcrumb.value.length - 1])
  // Changes with every folder opened: the infinite-scroll component starts over on it, and
  // pages asked for an earlier value are dropped.
  const generation = ref(0)
  let cursor = source.first()
  let failed = false

  // Opening a row or a breadcrumb entry: nothing for the folder shown; otherwise it is shown
  // from its first page, and the breadcrumb gets it appended or is cut back to it.
  function open(folder: PickerRow): void {
    if (String(folder.fileId) === String(current.value.fileId)) return
    const at = breadcrumb.value.findIndex((entry) => String(entry.fileId) === String(folder.fileId))
    breadcrumb.value = at >= 0 ? breadcrumb.value.slice(0, at + 1) : [...breadcrumb.value, folder]
    rows.value = []
    cursor = source.first()
    failed = false
    generation.value += 1
  }

  async function load(state: LoadState): Promise<void> {
    const asked = generation.value
    if (failed) {
      state.error()
      return
    }
    let page
    try {
      page = await source.page(current.value, cursor)
    } catch {
      if (asked !== generation.value) return
      failed = true
      state.error()
      return
    }
    if (asked !== generation.value) return
    rows.value = [...rows.value, ...page.rows]
    if (page.next === null) {
      state.complete()
      return
    }
    cursor = page.next
    state.loaded()
  }

  return { breadcrumb, rows, current, generation, open, load }
}
