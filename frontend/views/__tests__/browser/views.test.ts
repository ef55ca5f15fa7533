import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { mkdirSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { envelope, StandInBackend } from '../../../shell/__tests__/standin-backend'
import { open_shell_page, remove_build, type ShellPage } from '../../../shell/__tests__/browser/page'
import { song, songs } from './seed'

const here = new URL('.', import.meta.url).pathname
const COVER = readFileSync(join(here, '..', '..', '..', 'public', 'assets', 'images', 'default_cover.png'))
const shots = join(process.env.CORVELIN_SCREENSHOTS ?? tmpdir(), 'corvelin-views-screens')

let backend: StandInBackend
let shell: ShellPage | null = null
// What the stand-in storage answers per key: a status and a body.
let objects = new Map<string, { status: number; body: Buffer | string }>()

beforeAll(async () => {
  backend = await new StandInBackend().start()
  backend.routes.set('/sonrel/oss/fetch/obj/url', (req) => {
    const { uri } = JSON.parse(req.body || '{}')
    return envelope(200, `${shell!.origin}/sonrel/objects/${encodeURIComponent(uri)}`)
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
  shell = await open_shell_page(backend.origin, path, here)
  shell.page.on('console', (m) => console.log('page:', m.text()))
  shell.page.on('pageerror', (e) => console.log('page error:', e.message))
  // The stand-in storage serves objects from the same origin as the page.
  backend.routes.set('/sonrel/objects', () => ({ status: 404, body: '' }))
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

async function scroll_to_end(page: Page, selector: string): Promise<void> {
  await page.locator(selector).evaluate((el) => el.scrollTo(0, el.scrollHeight))
}

describe('library views in Chromium', { timeout: 120000 }, () => {
  it('pages 120 songs as 50, 100, 120 and then tells the end; an empty library says so', async () => {
    const page = await open('/audio')
    await page.getByText('No results :(').waitFor()
    await seed(page, 's1.audios', songs(120))
    await reopen(page, '/audio')
    await expect.poll(() => rows(page).count()).toBe(50)
    expect(await rows(page).first().textContent()).toContain('歌曲 1')
    await scroll_to_end(page, '#audio-scroll')
    await expect.poll(() => rows(page).count()).toBe(100)
    await scroll_to_end(page, '#audio-scroll')
    await expect.poll(() => rows(page).count()).toBe(120)
    await scroll_to_end(page, '#audio-scroll')
    await page.getByText('No more data :)').waitFor()
    const names = await page.locator('[data-role=song-row] .name').allTextContents()
    expect(new Set(names).size).toBe(120)
    expect(names[119]).toBe('歌曲 120')
  })
})
