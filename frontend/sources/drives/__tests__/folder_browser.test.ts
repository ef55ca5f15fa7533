import { describe, expect, it } from 'vitest'
import { use_folder_browser, use_selection, type LoadState, type PageSource, type PickerRow } from '../folder_browser'

const folder = (fileId: string, name = fileId): PickerRow => ({ path: `/${name}`, name, fileId, disabled: false, type: 'folder' })
const home: PickerRow = { path: '', name: 'home', fileId: 'root', disabled: true, type: 'folder' }

// Pages answered by the test: each ask waits until the test settles it.
function held_source() {
  const asks: Array<{ folder: string; cursor: number; settle(rows: PickerRow[] | Error, next?: number | null): void }> = []
  const source: PageSource<number> = {
    first: () => 0,
    page: (f, cursor) =>
      new Promise((resolve, reject) => {
        asks.push({
          folder: String(f.fileId),
          cursor,
          settle: (rows, next = null) => (rows instanceof Error ? reject(rows) : resolve({ rows, next })),
        })
      }),
  }
  return { source, asks }
}

function state() {
  const calls: string[] = []
  const handler: LoadState = { loaded: () => calls.push('loaded'), complete: () => calls.push('complete'), error: () => calls.push('error') }
  return { handler, calls }
}

describe('folder browser', () => {
  // The late page is asked for the folder shown first; then the user opens the folders listed
  // and the page shown last is answered before the late one.
  it.each([
    { left: 'for another folder', opened: ['b'], late: 'root', shown: 'b' },
    { left: 'and that folder is opened again', opened: ['b', 'root'], late: 'root', shown: 'root' },
    { left: 'after a visit to a folder opened again', opened: ['b', 'root', 'b'], late: 'b', shown: 'b', first: ['b'] },
  ])('drops a page of a folder left $left', async ({ opened, late, shown, first = [] }) => {
    const { source, asks } = held_source()
    const browser = use_folder_browser(home, source)
    for (const id of first) browser.open(folder(id))
    const early = state()
    const pending = browser.load(early.handler)
    for (const id of opened.slice(first.length)) browser.open(id === 'root' ? home : folder(id))
    const now = state()
    const current = browser.load(now.handler)
    expect(asks.map((ask) => ask.folder)).toEqual([late, shown])
    asks[1].settle([folder(`${shown}-new`)])
    await current
    asks[0].settle([folder(`${late}-old-1`), folder(`${late}-old-2`)], 50)
    await pending
    expect(browser.current.value.fileId).toBe(shown)
    expect(browser.rows.value.map((r) => r.fileId)).toEqual([`${shown}-new`])
    expect([early.calls, now.calls]).toEqual([[], ['complete']])
  })

  it('loads no further page of a folder after a failed one', async () => {
    const { source, asks } = held_source()
    const browser = use_folder_browser(home, source)
    const s = state()
    const first = browser.load(s.handler)
    asks[0].settle(new Error('无法获取百度网盘文件列表'))
    await first
    await browser.load(s.handler)
    expect(asks).toHaveLength(1)
    expect(s.calls).toEqual(['error', 'error'])
    // Another folder starts afresh.
    browser.open(folder('c'))
    void browser.load(s.handler)
    expect(asks.map((x) => [x.folder, x.cursor])).toEqual([
      ['root', 0],
      ['c', 0],
    ])
  })

  it('opens folders into the breadcrumb and cuts it back to an entry', () => {
    const browser = use_folder_browser(home, held_source().source)
    browser.open(folder('a'))
    browser.open(folder('b'))
    const generation = browser.generation.value
    browser.open(folder('b'))
    expect(browser.generation.value).toBe(generation)
    browser.open(home)
    expect(browser.breadcrumb.value.map((r) => r.fileId)).toEqual(['root'])
  })

  it('ticks by value, starting from the stored choice', () => {
    const { selection, ticked, tick } = use_selection([{ fileId: 7, path: '/Pop' }])
    expect(ticked({ ...folder('7', 'Pop'), fileId: 7 })).toBe(true)
    tick({ ...folder('8', 'Rock'), fileId: 8 }, true)
    tick({ ...folder('7', 'Pop'), fileId: 7 }, false)
    expect(selection.value).toEqual([{ fileId: 8, path: '/Rock' }])
  })
})
