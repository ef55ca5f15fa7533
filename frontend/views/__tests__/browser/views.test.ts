import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { mkdirSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { envelope, StandInBackend } from '../../../shell/__tests__/standin-backend'
import { open_shell_page, remove_build, type ShellPage } from '../../../shell/__tests__/browser/page'
import { settled } from '../../../test-support/settled'
import { song, songs } from './seed'

const here = new URL('.', import.meta.url).pathname
const COVER = readFileSync(join(here, '..', '..', '..', 'public', 'assets', 'images', 'default_cover.png'))
const shots = join(process.env.CORVELIN_SCREENSHOTS ?? tmpdir(), 'corvelin-views-screens')

let backend: StandInBackend
let shell: ShellPage | null = null
// What the stand-in storage answers per key: a status and a body.
let objects = new Map<string, { status: number; body: Buffer | string }>()
const DAY = 24 * 60 * 60 * 1000

beforeAll(async () => {
  backend = await new StandInBackend().start()
  backend.routes.set('/sonrel/oss/fetch/obj/url', (req) => {
    const { uri } = JSON.parse(req.body || '{}')
    // Served from the page's origin, which forwards to this stand-in.
    const path = `/sonrel/objects/${encodeURIComponent(uri)}`
    backend.routes.set(path, () => objects.get(uri) ?? { status: 200, body: COVER })
    return envelope(200, `${shell!.origin}${path}`)
  })
  mkdirSync(shots, { recursive: true })
}, 120000)

afterEach(async () => {
  await shell?.close()
  shell = null
  objects = new Map()
})

afterAll(async () => {
  await backend.stop()
  remove_build()
})

// Runs in the page.
declare const corvelinTest: {
  host: { menu: { choice: string | null; shown: { id: string; text: string; enabled?: boolean; items?: unknown[] }[][] } }
  router: { push(to: unknown): Promise<unknown> }
  library: any
  played: { hook: string; ids: string[] }[]
}

async function open(path = '/'): Promise<Page> {
  shell = await open_shell_page(backend.origin, path, { root: here })
  return shell.page
}

async function seed(page: Page, collection: string, records: Record<string, unknown>[]): Promise<void> {
  await page.evaluate(
    async ({ collection, records }) => {
      const { MutableDocument, collection: handle } = corvelinTest.library
      const docs = records.map((r: any) => new MutableDocument(r.id, r))
      await handle(collection).updateMultiple(docs, { bestEffort: true })
    },
    { collection, records },
  )
}

// Opens the page again over the stored library, so that no change of the seeding is still
// on its way to a listener.
async function reopen(page: Page, path: string): Promise<void> {
  await page.goto(shell!.origin + path)
  await page.waitForSelector('.layout')
}

const rows = (page: Page) => page.locator('[data-role=song-row]')
const go = (page: Page, to: unknown) => page.evaluate((to) => corvelinTest.router.push(to), to)

// How many songs the list holds: what its drawn rows tell of their list.
const listed = (page: Page) => rows(page).first().getAttribute('aria-setsize').then(Number)

// Every song title of a list that draws only its rows in view, by place: the list scrolled
// from its top a screen at a time.
async function names_by_place(page: Page, selector: string): Promise<string[]> {
  const names: string[] = []
  const scroller = page.locator(selector)
  for (let top = 0; ; ) {
    await scroller.evaluate((el, top) => el.scrollTo(0, top), top)
    // Drawn: every row the view shows.
    const covered = () =>
      scroller.evaluate((el) => {
        const places = [...el.querySelectorAll('[data-role=song-row]')].map((row) => Number(row.getAttribute('aria-posinset')))
        const size = Number(el.querySelector('[data-role=song-row]')!.getAttribute('aria-setsize'))
        const first = Math.floor(el.scrollTop / 50) + 1
        const last = Math.min(size, Math.ceil((el.scrollTop + el.clientHeight) / 50))
        return places.includes(first) && places.includes(last)
      })
    await expect.poll(covered).toBe(true)
    const shown = await rows(page).evaluateAll((els) =>
      els.map((el) => [Number(el.getAttribute('aria-posinset')), el.querySelector('.name')!.textContent!] as const),
    )
    for (const [place, name] of shown) names[place - 1] = name
    const { end, height } = await scroller.evaluate((el) => ({
      end: el.scrollTop + el.clientHeight >= el.scrollHeight - 1,
      height: el.clientHeight,
    }))
    if (end) return names
    top += height
  }
}

async function scroll_to_end(page: Page, selector: string): Promise<void> {
  await page.locator(selector).evaluate((el) => el.scrollTo(0, el.scrollHeight))
}

describe('library views in Chromium', { timeout: 120000 }, () => {
  it('pages 120 songs as 50, 100, 120 and then tells the end; an empty library says so', async () => {
    const page = await open('/audio')
    await page.getByText('No results :(').waitFor()
    await seed(page, 's1.audios', songs(120))
    await reopen(page, '/audio')
    await expect.poll(() => listed(page)).toBe(50)
    expect(await rows(page).first().textContent()).toContain('歌曲 1')
    await scroll_to_end(page, '#audio-scroll')
    await expect.poll(() => listed(page)).toBe(100)
    await scroll_to_end(page, '#audio-scroll')
    await expect.poll(() => listed(page)).toBe(120)
    await scroll_to_end(page, '#audio-scroll')
    await page.getByText('No more data :)').waitFor()
    // Only the rows in view are drawn, each at its place in the list.
    expect(await rows(page).count()).toBeLessThan(120)
    const names = await names_by_place(page, '#audio-scroll')
    expect(new Set(names).size).toBe(120)
    expect(names[0]).toBe('歌曲 1')
    expect(names[119]).toBe('歌曲 120')
  })

  it('a song list opened while empty reaches every song a scan adds behind it', async () => {
    const page = await open('/audio')
    await page.getByText('No results :(').waitFor()
    // A first scan's songs arrive while the list is shown, each newer than the one before; the
    // merge keeps the newest 100.
    await seed(page, 's1.audios', songs(150).reverse())
    const first = () => page.locator('[data-role=song-row] .name').first().textContent()
    // The newest song, seeded last, on top: every change has been merged.
    await expect.poll(async () => [await listed(page), (await first())?.trim()], { timeout: 30000 }).toEqual([100, '歌曲 1'])
    for (let shown = 100; shown < 150; shown = await listed(page)) {
      await scroll_to_end(page, '#audio-scroll')
      await expect.poll(() => listed(page), { timeout: 10000 }).toBeGreaterThan(shown)
    }
    const names = await names_by_place(page, '#audio-scroll')
    expect(new Set(names).size).toBe(150)
    await scroll_to_end(page, '#audio-scroll')
    await page.getByText('No more data :)').waitFor()
  })

  it('searches three ways, follows the keyword and shows artists, albums and rankings', async () => {
    const page = await open('/')
    await seed_library(page)
    await reopen(page, '/search?keyword=LoVe')
    await expect.poll(() => tab_labels(page)).toEqual(['歌曲 2', '专辑 1', '歌手 1'])
    expect(await page.locator('[data-role=song-row] .lib-cell').first().textContent()).toBe('NO LOVE')
    // The album and artist tiles are drawn when their tab is chosen, not behind the songs.
    expect(await page.locator('[data-role=tile]').count()).toBe(0)
    for (const label of ['专辑 1', '歌手 1']) {
      await page.locator('.el-tabs__item', { hasText: label }).click()
      await expect.poll(() => page.locator('[data-role=tile]:visible').count()).toBe(1)
    }
    await go(page, { path: '/search', query: { keyword: 'quiet' } })
    await expect.poll(() => tab_labels(page)).toEqual(['歌曲 1', '专辑 0', '歌手 0'])
    await go(page, { path: '/search', query: { keyword: 'nothing-like-it' } })
    await expect.poll(() => tab_labels(page)).toEqual(['歌曲 0', '专辑 0', '歌手 0'])

    // Artist "12": only songs naming it exactly, only its own albums.
    await go(page, { path: '/artist/detail', query: { artistId: '12' } })
    await expect.poll(() => tab_labels(page)).toEqual(['歌曲 2', '专辑 1'])
    expect(await page.locator('[data-role=head-name]').textContent()).toBe('Lover')
    expect(await song_names(page)).toEqual(['Lovely Day', 'Quiet'])

    // The album page lists by track number.
    await go(page, { path: '/album/detail', query: { albumId: 'al1' } })
    await expect.poll(() => song_names(page, 1)).toEqual(['Quiet', 'Lovely Day'])

    // Most played: by the numeric count, never unplayed, the first three in red.
    await go(page, '/trending')
    await expect.poll(() => page.locator('[data-role=song-row] .name').allTextContents()).toEqual(['Loud', 'Lovely Day', 'NO LOVE'])
    expect(await page.locator('[data-role=play-count]').allTextContents()).toEqual(['25', '10', '3'])
    const colours = await page.locator('[data-role=place]').evaluateAll((els) => els.map((el) => getComputedStyle(el).color))
    expect(colours).toEqual(['rgb(255, 0, 0)', 'rgb(255, 0, 0)', 'rgb(255, 0, 0)'])
    // The tag kind nobody knows shows as invalid.
    expect(await page.locator('[data-role=song-row]').first().textContent()).toContain('无效')

    // Recently added: the song scanned four days ago is not there.
    await go(page, '/recentlyAdded')
    await page.getByText('No more data :)').waitFor()
    expect((await page.locator('[data-role=song-row] .name').allTextContents()).sort()).toEqual(['Lovely Day', 'NO LOVE', 'Quiet'])

    await screenshots(page, [
      ['album', '/album'],
      ['album-detail', '/album/detail?albumId=al1'],
      ['artist', '/artist'],
      ['artist-detail', '/artist/detail?artistId=12'],
      ['audio', '/audio'],
      ['search', '/search?keyword=lo'],
      ['top-pick', '/topPick'],
      ['trending', '/trending'],
      ['recently-added', '/recentlyAdded'],
      ['favorite', '/favorote?id=ufav:1'],
    ])
  })

  it('reads the search and the detail pages again when the account changes', async () => {
    const page = await open('/')
    await seed_library(page)
    const switch_to = (name: string) => page.evaluate((name) => corvelinTest.library.reopenDatabase(name), name)
    const pages: [unknown, () => Promise<unknown>, unknown, unknown][] = [
      [{ path: '/search', query: { keyword: 'LoVe' } }, () => tab_labels(page), ['歌曲 2', '专辑 1', '歌手 1'], ['歌曲 0', '专辑 0', '歌手 0']],
      [{ path: '/artist/detail', query: { artistId: '12' } }, () => tab_labels(page), ['歌曲 2', '专辑 1'], ['歌曲 0', '专辑 0']],
      [{ path: '/album/detail', query: { albumId: 'al1' } }, () => song_names(page, 1), ['Quiet', 'Lovely Day'], []],
    ]
    for (const [to, shown, seeded, empty] of pages) {
      await go(page, to)
      await expect.poll(shown).toEqual(seeded)
      await switch_to('views-other-account')
      await expect.poll(shown).toEqual(empty)
      await switch_to('guest')
      await expect.poll(shown).toEqual(seeded)
    }
  })

  it('likes from the song menu, removes a song and keeps a dragged playlist order', async () => {
    const page = await open('/')
    await seed_library(page)
    await reopen(page, '/topPick')
    await page.locator('.view-title').getByText('收藏').waitFor()
    expect(await rows(page).count()).toBe(0)

    // Liking from the song list puts the song on top of a shown liked list.
    await go(page, '/audio')
    await expect.poll(() => rows(page).count()).toBe(4)
    await page.evaluate(() => (corvelinTest.host.menu.choice = 'addToTopPick'))
    await rows(page).filter({ hasText: 'Quiet' }).click({ button: 'right' })
    const menu = await page.evaluate(() => corvelinTest.host.menu.shown.at(-1)!)
    expect(menu.find((item) => item.id === 'addToTopPick')!.text).toBe('收藏')
    await expect.poll(() => rows(page).filter({ hasText: 'Quiet' }).textContent()).toContain('收藏')
    await go(page, '/topPick')
    await expect.poll(() => song_names(page)).toEqual(['Quiet'])
    // Un-liking while the liked list is shown takes it out.
    await rows(page).first().click({ button: 'right' })
    await expect.poll(() => rows(page).count()).toBe(0)

    // Deleting goes to the library, the stored queue and the play-order controller.
    await go(page, '/audio')
    await page.evaluate(() => (corvelinTest.host.menu.choice = 'remove'))
    await rows(page).filter({ hasText: 'Loud' }).click({ button: 'right' })
    await expect.poll(() => rows(page).count()).toBe(3)
    expect(await page.evaluate(() => corvelinTest.played)).toContainEqual({ hook: 'remove', ids: ['local:loud'] })

    // A playlist dragged into a new order keeps it after a reload.
    await go(page, { name: 'Favorite', query: { id: 'ufav:1' } })
    await expect.poll(() => song_names(page)).toEqual(['Lovely Day', 'NO LOVE', 'Quiet'])
    await drag(page, rows(page).nth(2), rows(page).nth(0))
    await expect.poll(() => song_names(page)).toEqual(['Quiet', 'Lovely Day', 'NO LOVE'])
    const stored_order = () =>
      page.evaluate(async () => {
        const stored = await corvelinTest.library.collection('s1.favorites').getDocument('ufav:1')
        return (stored?.properties.audios as { songName: string }[] | undefined)?.map((audio) => audio.songName)
      })
    await expect.poll(stored_order).toEqual(['Quiet', 'Lovely Day', 'NO LOVE'])
    await reopen(page, '/favorote?id=ufav:1')
    await expect.poll(() => song_names(page)).toEqual(['Quiet', 'Lovely Day', 'NO LOVE'])
    const today = await page.evaluate(() => {
      const d = new Date()
      return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`
    })
    expect(await page.locator('[data-role=modified]').textContent()).toBe(` 最后修改: ${today}`)
    expect(await page.locator('[data-role=created]').textContent()).toBe(' 创建日期: 2023-11-14')
    expect(await page.locator('[data-role=count]').textContent()).toBe(' 数量: 3')
    await page.locator('[data-role=play-all]').click()
    expect(await page.evaluate(() => corvelinTest.played.at(-1))).toEqual({
      hook: 'playAudios',
      ids: ['local:quiet', 'local:lovely', 'local:nolove'],
    })
  })

  it('downloads a cover once, never for unsafe keys, and keeps no error page', async () => {
    objects.set('covers/broken.png', { status: 404, body: '<h1>no such object</h1>' })
    const start = backend.journal.length
    const page = await open('/')
    await seed(page, 's1.albums', [
      album('a1', 'One', 'covers/one.png', 3),
      album('a2', 'Two', 'covers/sub/two.png', 2),
      album('a3', 'Evil', '../../outside.png', 1),
      album('a4', 'Lyric', 'lyrics/1.lrc', 0),
      album('a5', 'Broken', 'covers/broken.png', -1),
    ])
    await reopen(page, '/album')
    await expect.poll(() => page.locator('[data-role=tile]').count()).toBe(5)
    await expect.poll(() => cover_requests(start)).toEqual({ asked: ['covers/broken.png', 'covers/one.png', 'covers/sub/two.png'], downloaded: 3 })
    // A picture from the cache; the error answer left the dark default cover.
    await expect.poll(() => tile_sources(page)).toEqual(['blob', 'blob', 'default', 'default', 'default'])
    expect(await page.evaluate(() => [...(corvelinTest.host as any).fs.contents.keys()].sort())).toEqual([
      '/data/corvelin/caches/covers/one.png',
      '/data/corvelin/caches/covers/sub/two.png',
    ])

    // Shown again on another screen: no request; the failed one is asked again.
    const before = backend.journal.length
    await go(page, '/artist')
    await go(page, '/album')
    await expect.poll(() => tile_sources(page)).toEqual(['blob', 'blob', 'default', 'default', 'default'])
    // The failed cover's second download is the last request of this page: once it is in, none
    // of the page's downloads is still on its way when it reloads below.
    await expect
      .poll(() => backend.journal.slice(before).map((entry) => entry.path))
      .toEqual(['/sonrel/oss/fetch/obj/url', '/sonrel/objects/covers%2Fbroken.png'])

    // After a restart the stand-in file system is empty: the stale entry goes, the cover comes again.
    const restart = backend.journal.length
    await reopen(page, '/album')
    await expect.poll(() => tile_sources(page)).toEqual(['blob', 'blob', 'default', 'default', 'default'])
    expect(cover_requests(restart).downloaded).toBe(3)
  })
})

function cover_requests(start: number) {
  const journal = backend.journal.slice(start)
  const asked = journal
    .filter((entry) => entry.path === '/sonrel/oss/fetch/obj/url')
    .map((entry) => JSON.parse(entry.body).uri as string)
  return { asked: [...new Set(asked)].sort(), downloaded: journal.filter((entry) => entry.path.startsWith('/sonrel/objects/')).length }
}

async function tile_sources(page: Page): Promise<string[]> {
  return page.locator('[data-role=tile] img').evaluateAll((imgs) =>
    imgs.map((img) => ((img as HTMLImageElement).src.startsWith('blob:') ? 'blob' : img.getAttribute('src')!.includes('default_cover') ? 'default' : img.getAttribute('src')!)),
  )
}

const album = (id: string, name: string, img: string, time: number, artistId = '12') => ({
  id: `ual:${id}`,
  uid: 'guest',
  albumId: id,
  albumName: name,
  albumImg: img,
  artistName: 'Lover',
  artistId,
  albumRelease: '2001-01-01',
  createTime: time,
  updateTime: time,
})

async function seed_library(page: Page): Promise<void> {
  const now = Date.now()
  await seed(page, 's1.audios', [
    song({ id: 'local:lovely', songName: 'Lovely Day', updateTime: now - 1000, createTime: now, artistIds: '12', artistNames: 'Lover', albumId: 'al1', albumName: 'Love Album', indexAlbum: 2, playCount: '10' }),
    song({ id: 'local:nolove', songName: 'NO LOVE', updateTime: now, createTime: now, artistIds: '123', artistNames: 'Another', albumId: 'al2', albumName: 'Other', playCount: 3 }),
    song({ id: 'local:quiet', songName: 'Quiet', updateTime: now - 2000, createTime: now, artistIds: '812,12', artistNames: 'Eight,Lover', albumId: 'al1', albumName: 'Love Album', indexAlbum: 1 }),
    song({ id: 'local:loud', songName: 'Loud', updateTime: now - 3000, createTime: now - 4 * DAY, playCount: 25, tags: ['dropbox'] }),
  ])
  await seed(page, 's1.albums', [album('al1', 'Love Album', 'images/default_cover.png', 2), album('al2', 'Other', 'images/default_cover.png', 1, '123')])
  await seed(page, 's1.artists', [
    { id: 'uar:12', uid: 'guest', artistId: '12', artistName: 'Lover', artistImg: 'images/default_cover.png', createTime: 2, updateTime: 2 },
    { id: 'uar:123', uid: 'guest', artistId: '123', artistName: 'Another', artistImg: 'images/default_cover.png', createTime: 1, updateTime: 1 },
  ])
  const songs_of = await page.evaluate(async () => {
    const repo = new corvelinTest.library.AudioRepository()
    return [await repo.queryAudioById('local:lovely'), await repo.queryAudioById('local:nolove'), await repo.queryAudioById('local:quiet')]
  })
  await seed(page, 's1.favorites', [
    { id: 'ufav:1', uid: 'guest', favoriteId: 'fav1', favoriteName: '晨跑', cover: 'images/default_cover.png', order: 1, audios: songs_of, createTime: 1_700_000_000_000, updateTime: 1_700_000_000_000 },
  ])
}

async function tab_labels(page: Page): Promise<string[]> {
  return (await page.locator('.el-tabs__item').allTextContents()).map((text) => text.trim())
}

async function song_names(page: Page, cell = 0): Promise<string[]> {
  return page.locator('[data-role=song-row]').evaluateAll(
    (els, cell) => els.map((el) => ((el.querySelector('.name') ?? el.querySelectorAll('.lib-cell')[cell]) as HTMLElement).textContent!.trim()),
    cell,
  )
}

// A drag drawn by the list itself: press, move in steps, release.
async function drag(page: Page, from: ReturnType<Page['locator']>, to: ReturnType<Page['locator']>): Promise<void> {
  const a = (await from.boundingBox())!
  const b = (await to.boundingBox())!
  await page.mouse.move(a.x + 200, a.y + a.height / 2)
  await page.mouse.down()
  for (let step = 1; step <= 10; step++) await page.mouse.move(a.x + 200, a.y + a.height / 2 + ((b.y - a.y - 10) * step) / 10)
  await page.mouse.up()
}

// Each screen in the light and the dark theme, to look at after a run.
async function screenshots(page: Page, screens: [string, string][]): Promise<void> {
  for (const [name, path] of screens) {
    await go(page, path)
    await settled(page)
    for (const theme of ['light', 'dark']) {
      await page.evaluate((dark) => document.documentElement.classList.toggle('dark', dark), theme === 'dark')
      await page.screenshot({ path: join(shots, `${name}-${theme}.png`) })
    }
  }
}
