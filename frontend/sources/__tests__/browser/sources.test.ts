import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { mkdirSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { open_shell_page, remove_build, type ShellPage } from '../../../shell/__tests__/browser/page'
import { OutsideWorld, parsed, search_answer, SUNNY } from '../outside_world'

// The sources in the built page in headless Chromium: WebDAV connect, pick, scan with the
// header's ring, and the editor. The page reaches the stand-ins through its own origin.
let world: OutsideWorld
let shell: ShellPage | null = null
const shots = join(process.env.CORVELIN_SCREENSHOTS ?? tmpdir(), 'corvelin-sources-screens')


declare const corvelinTest: {
  host: {
    webdav: {
      reachable: Set<string>
      calls: Array<{ command: string; args: unknown }>
      serve(path: string, hrefs: Array<string | { href: string; size: number }>): void
    }
    menu: { choice: string | null; shown: Array<Array<{ id: string; text: string }>> }
    dialogs: { folder: string | null }
  }
  router: { push(path: string): Promise<unknown> }
  audios: { queryAudios(page: number): Promise<Array<Record<string, unknown>>>; queryAudioById(id: string): Promise<Record<string, unknown> | null> }
}

beforeAll(async () => {
  world = await new OutsideWorld().start()
  world.serve_pictures([SUNNY])
  mkdirSync(shots, { recursive: true })
}, 120000)

afterEach(async () => {
  await shell?.close()
  shell = null
})

afterAll(async () => {
  await world.stop()
  remove_build()
})

describe('sources in the page', () => {
  it('connects WebDAV, picks a folder, scans it with the ring up, and the editor applies a result', async () => {
    // Each file name parse is held back a while so the busy ring can be seen.
    for (const name of ['晴天', '七里香']) world.chat.set(name, { ...parsed({ songName: name, artist: null, inferredArtist: null, isInferred: false }), delayMs: 1500 })
    // The catalogue knows neither song (a miss is not retried).
    world.searches = [search_answer([{ ...SUNNY, name: '别的歌', mid: 'x' }])]
    shell = await open_shell_page(world.origin, '/settings', {
      forward: ['/compatible-mode/', '/cgi-bin/', '/music/', '/upload/'],
      endpoints: { chatCompletion: '{origin}', catalogueRequest: '{origin}', catalogueLyric: '{origin}', catalogueWebHost: '{host}' },
    })
    const { page } = shell
    world.uploadOrigin = shell.origin
    // The chat-completion key is entered in the settings screen, masked.
    const key = page.locator('input[data-role=chat-completion-key]')
    expect(await key.getAttribute('type')).toBe('password')
    await key.fill('test-key')
    await key.press('Tab')
    await page.evaluate(() => corvelinTest.router.push('/webDAVAuth'))
    await page.getByText('配置WebDAV').waitFor()
    await page.evaluate(() => corvelinTest.host.webdav.serve('/', ['/dav/', '/dav/50%2541/', '/dav/%e6%ad%8c/']))
    await page.evaluate(() =>
      corvelinTest.host.webdav.serve('/50%2541/', ['/dav/50%2541/', { href: '/dav/50%2541/%e6%99%b4%e5%a4%a9.mp3', size: 5_000_000 }, { href: '/dav/50%2541/%e4%b8%83%e9%87%8c%e9%a6%99.FLAC', size: 10 }]),
    )
    const field = (role: string) => page.locator(`input[data-role=${role}]`)
    expect(await field('webdav-addr').inputValue()).toBe('openapi.alipan.com')
    expect(await field('webdav-port').inputValue()).toBe('443')
    expect(await field('webdav-path').inputValue()).toBe('dav')
    await field('webdav-addr').fill('127.0.0.1')
    await field('webdav-port').fill('8443')
    // Typed with the slashes around it, the base path still names the one server folder.
    await field('webdav-path').fill('/dav/')
    await page.locator('[data-role=webdav-protocol] label', { hasText: 'http' }).last().click()
    await page.locator('[data-role=webdav-confirm]').click()
    await page.getByText('连接信息无效').waitFor()
    await page.screenshot({ path: join(shots, 'webdav-auth.png') })
    await page.evaluate(() => corvelinTest.host.webdav.reachable.add('http://127.0.0.1:8443/dav'))
    await page.locator('[data-role=webdav-confirm]').click()
    await page.waitForFunction(() => location.pathname === '/webdavDriveFolder')

    const names = () => page.locator('[data-role=folder-name]').allTextContents()
    await page.getByText('50%41').waitFor()
    expect(await names()).toEqual(['.', '50%41', '歌'])
    await page.getByText('50%41').click()
    await page.locator('.crumb', { hasText: '50%41' }).waitFor()
    await page.waitForFunction(() => document.querySelectorAll('[data-role=folder-name]').length === 2)
    expect(await names()).toEqual(['.', '..'])
    await page.locator('[data-role=folder-row]').first().locator('.el-checkbox').click()
    await page.screenshot({ path: join(shots, 'webdav-picker.png') })
    await page.locator('[data-role=folder-confirm]').click()
    await page.waitForFunction(() => location.pathname === '/audio')

    // The ring and its counts while the two songs are being parsed.
    const ring = page.locator('[data-role=scan-ring]')
    await ring.waitFor()
    await ring.hover({ force: true })
    const hint = page.locator('.scan-tooltip')
    await hint.waitFor()
    expect(await hint.textContent()).toMatch(/^ 已扫描: 2 待处理: [12] 已处理: [01]$/)
    await page.screenshot({ path: join(shots, 'scan-ring.png') })
    await page.locator('[data-role=scan]').waitFor({ timeout: 30000 })
    const stored = await page.evaluate(() => corvelinTest.audios.queryAudios(1))
    expect(stored.map((s) => [s.fileName, s.fileExt, s.path, s.size]).sort()).toEqual([
      ['七里香', 'FLAC', '/50%41/', 10],
      ['晴天', 'mp3', '/50%41/', 5_000_000],
    ])
    const listings = await page.evaluate(() => corvelinTest.host.webdav.calls.filter((c) => c.command === 'list_file_by_webdav').map((c) => (c.args as { listFile: { path: string } }).listFile.path))
    expect(listings).toEqual(['/', '/50%2541/', '/50%2541/'])
    await page.screenshot({ path: join(shots, 'after-scan.png') })
    expect(world.requests('/compatible-mode/v1/chat/completions').map((r) => r.headers.authorization)).toEqual(['Bearer test-key', 'Bearer test-key'])
    const selected = world.requests('/sonrel/3rd_drive/update_selected')
    expect(JSON.parse(selected[0].body)).toEqual({ typ3: 'WEBDAV_DRIVE', selected: [{ fileId: '.', path: '/50%41/' }] })

    // Back in the picker the stored choice is ticked.
    await page.evaluate(() => corvelinTest.router.push('/webdavDriveFolder'))
    await page.getByText('50%41').click()
    await page.locator('.crumb', { hasText: '50%41' }).waitFor()
    await page.locator('[data-role=folder-row] .el-checkbox.is-checked').waitFor()
    expect(await page.locator('[data-role=folder-row] .el-checkbox.is-checked').count()).toBe(1)

    // The editor: search, then apply a result through the context menu.
    const sunny = stored.find((s) => s.fileName === '晴天')!
    await page.evaluate((id) => corvelinTest.router.push(`/editor?audioId=${encodeURIComponent(id)}`), sunny.id as string)
    await page.locator('[data-role=info-size]').waitFor()
    expect(await page.locator('[data-role=info-size]').textContent()).toBe('大小: 4 MB')
    world.searches = [{ body: 'not json' }]
    const keyword = page.locator('[data-role=editor-keyword]')
    await keyword.fill('晴天')
    await keyword.press('Enter')
    await page.getByText('搜索音频元信息失败').waitFor({ timeout: 30000 })
    world.searches = [search_answer([SUNNY])]
    await page.locator('[data-role=editor-search]').click()
    await page.locator('[data-role=editor-result]').first().waitFor()
    await page.evaluate(() => (corvelinTest.host.menu.choice = 'apply'))
    await page.locator('[data-role=editor-result]').first().click({ button: 'right' })
    await page.locator('[data-role=info-song-name]', { hasText: '音频名: 晴天' }).waitFor()
    const stored_song = () => page.evaluate((id) => corvelinTest.audios.queryAudioById(id), sunny.id as string)
    await expect.poll(async () => (await stored_song())?.albumName).toBe('叶惠美')
    const applied = await stored_song()
    expect(await page.evaluate(() => corvelinTest.host.menu.shown)).toEqual([[{ id: 'apply', text: '应用' }]])
    expect(applied).toMatchObject({ artistNames: '周杰伦,合唱', albumImg: 'oss/album-al1', extId: 'm1', hasMetadata: true, durationFmt: '04:29' })
    await page.screenshot({ path: join(shots, 'editor.png') })
  }, 120000)

  it('tells the user when the scan of a chosen local folder cannot start: its part is refused', async () => {
    shell = await open_shell_page(world.origin, '/settings')
    const { page } = shell
    await page.route(/\/local_scanner-[^/]*\.js$/, (route) => route.abort())
    await page.evaluate(() => (corvelinTest.host.dialogs.folder = '/music'))
    await page.locator('[data-role=choose-local]').click()
    await page.locator('.el-message', { hasText: '扫描未能开始，请稍后重试' }).waitFor()
    await page.screenshot({ path: join(shots, 'scan-not-started.png') })
  }, 60000)
})
