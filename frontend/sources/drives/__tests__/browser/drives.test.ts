import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { createHash } from 'node:crypto'
import { mkdirSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { envelope, StandInBackend } from '../../../../shell/__tests__/standin-backend'
import { open_shell_page, remove_build, type ShellPage } from '../../../../shell/__tests__/browser/page'
import { AliyunPath } from '../../../../drive-api/aliyun_api'
import { BaiduPath } from '../../../../drive-api/baidu_api'
import { StandInAliyun, StandInBaidu } from '../standin-drives'
import { frames } from '../../../../test-support/settled'

// Both drives connected through their links in the built page (headless Chromium, in-memory
// host), against stand-in drives and back end on 127.0.0.1.
let backend: StandInBackend
let aliyun: StandInAliyun
let baidu: StandInBaidu
let shell: ShellPage | null = null
const shots = join(process.env.CORVELIN_SCREENSHOTS ?? tmpdir(), 'corvelin-drive-screens')

declare const corvelinTest: {
  host: { opener: { opened: string[] }; deepLinks: { deliver(urls: string[]): void } }
  router: { push(path: string): Promise<unknown> }
  audios: { queryAudioById(id: string): Promise<Record<string, unknown> | null> }
  drives(): {
    aliyun(): { getDownloadUrl(id: string, drive: string): Promise<string> }
    baidu(): { getDownloadUrl(id: string | number): Promise<string> }
  }
}

const md5 = (bytes: Buffer | string) => createHash('md5').update(bytes).digest('hex')
const digits = (text: string) => md5(Buffer.from([...text].map((d) => Number(d))))

beforeAll(async () => {
  backend = await new StandInBackend().start()
  aliyun = await new StandInAliyun().start()
  baidu = await new StandInBaidu().start()
  aliyun.serve_refresh(backend, [AliyunPath.refreshSignedIn, AliyunPath.refreshGuest])
  baidu.serve_refresh(backend, [BaiduPath.refreshSignedIn, BaiduPath.refreshGuest])
  backend.routes.set('/sonrel/3rd_drive/v2/update_selected', () => envelope(200))
  mkdirSync(shots, { recursive: true })
}, 120000)

afterEach(async () => {
  await shell?.close()
  shell = null
})

afterAll(async () => {
  await Promise.all([backend.stop(), aliyun.stop(), baidu.stop()])
  remove_build()
})

async function open_settings(): Promise<Page> {
  shell = await open_shell_page(backend.origin, '/settings', {
    endpoints: {
      aliyunApi: aliyun.origin,
      aliyunOAuth: `${aliyun.origin}/web`,
      baiduApi: baidu.origin,
      baiduOAuth: `${baidu.origin}/oauth`,
      baiduRedirectHost: backend.origin,
    },
  })
  await shell.page.locator('[data-role=aliyun]').waitFor()
  return shell.page
}

const names = (page: Page) => page.locator('[data-role=row] [data-role=name]').allTextContents()

// Scrolls the list to its end until no further page comes.
async function scroll_to_end(page: Page, rows: number): Promise<void> {
  await page.waitForFunction(
    (count) => {
      const list = document.querySelector('[data-role=rows]')!
      list.scrollTop = list.scrollHeight
      return document.querySelectorAll('[data-role=row]').length >= count
    },
    rows,
    { polling: 100 },
  )
}

// Every request the drive got has been answered, the late one included, and the page has drawn
// what it did with it. (That a late page never lands in the same folder opened again is the
// folder browser's unit test.)
async function late_answer_handled(page: Page, drive: StandInAliyun | StandInBaidu): Promise<void> {
  await expect.poll(() => drive.answered === drive.journal.length, { timeout: 30_000 }).toBe(true)
  await frames(page)
}

async function wait_for_song(page: Page, id: string) {
  const stored = () => page.evaluate((songId) => corvelinTest.audios.queryAudioById(songId), id)
  await expect.poll(async () => Boolean(await stored()), { timeout: 30_000, message: `the song ${id} was not stored` }).toBe(true)
  return stored()
}

describe('drives in the built page', () => {
  it('links Aliyun Drive through its link, picks a folder, scans it and hands out download links', async () => {
    aliyun.add_folder('bak', 'root', 'big', 'Big', 120)
    aliyun.add_folder('bak', 'root', 'sub', 'Sub', 2)
    aliyun.add_folder('res', 'root', 'res-music', 'Res', 1)
    const page = await open_settings()

    await page.locator('[data-role=aliyun]').click()
    const [opened] = await page.evaluate(() => corvelinTest.host.opener.opened)
    expect(opened).toBe(
      `${aliyun.origin}/web/o/oauth/authorize?client_id=c41f7a09e3b26d58a1f0c7e94b3d2a65` +
        `&redirect_uri=${encodeURIComponent(`${shell!.origin}/sonrel/aliyun`)}&scope=user%3Abase%2Cfile%3Aall%3Aread&state=guest`,
    )
    const link =
      `corvelin://authorized_aliyun_drive?access_token=${aliyun.accessToken}&refresh_token=${aliyun.refreshToken}` +
      '&expires_in=7200&drive_id=default&resource_drive_id=res&backup_drive_id=bak'
    await page.evaluate((url) => corvelinTest.host.deepLinks.deliver([url]), link)
    await page.waitForFunction(() => location.pathname === '/aliyunDrive')
    await page.locator('[data-role=row]').nth(1).waitFor()
    expect(await names(page)).toEqual(['备份盘', '资源盘'])
    await page.screenshot({ path: join(shots, 'aliyun-roots.png') })

    await page.getByText('备份盘').click()
    await page.waitForFunction(() => location.pathname === '/aliyunDriveFolder')
    expect(await page.evaluate(() => location.search)).toBe('?driveId=bak')
    await page.locator('[data-role=row]').nth(1).waitFor()
    expect(await names(page)).toEqual(['Big', 'Sub'])

    // A page that comes back after another folder was opened is dropped.
    aliyun.faults.push({ kind: 'delay', ms: 1500 })
    await page.getByText('Big', { exact: true }).click()
    await page.waitForFunction(() => document.querySelectorAll('[data-role=crumb]').length === 2)
    await page.locator('[data-role=crumb]').first().click()
    await page.locator('[data-role=row]').nth(1).waitFor()
    await late_answer_handled(page, aliyun)
    expect(await names(page)).toEqual(['Big', 'Sub'])

    const before = aliyun.requests(AliyunPath.list).length
    await page.getByText('Big', { exact: true }).click()
    await page.locator('[data-role=row]').nth(49).waitFor()
    await scroll_to_end(page, 120)
    await page.waitForTimeout(300)
    expect(await page.locator('[data-role=row]').count()).toBe(120)
    const bigPages = aliyun.requests(AliyunPath.list).slice(before).map((r) => JSON.parse(r.body))
    expect(bigPages.map((b) => [b.parent_file_id, b.marker ?? null])).toEqual([
      ['big', null],
      ['big', '50'],
      ['big', '100'],
    ])
    expect(await page.locator('[data-role=crumb]').allTextContents()).toEqual(['home', 'Big'])
    // Files cannot be ticked.
    expect(await page.locator('[data-role=row] .el-checkbox.is-disabled').count()).toBe(120)
    await page.screenshot({ path: join(shots, 'aliyun-folder.png') })

    await page.locator('[data-role=crumb]').first().click()
    await page.locator('[data-role=row]').nth(1).waitFor()
    await page.locator('[data-role=row]').nth(1).locator('.el-checkbox').click()
    await page.locator('[data-role=confirm]').click()
    await page.waitForFunction(() => location.pathname === '/audio')
    const song = await wait_for_song(page, `uguest:${md5('sub-f1')}`)
    expect(song).toMatchObject({ fileName: 'Sub-001', path: '/Sub', fileId: 'sub-f1', driveId: 'bak', audioFrom: 'ALIYUN_DRIVE' })
    const [update] = backend.requests('/sonrel/3rd_drive/v2/update_selected')
    expect(JSON.parse(update.body)).toEqual({ typ3: 'ALIYUN_DRIVE', selected: [{ fileId: 'sub', path: '/Sub', driveId: 'bak' }] })

    const url = await page.evaluate(() => corvelinTest.drives().aliyun().getDownloadUrl('sub-f1', 'bak'))
    expect(url).toBe(`${aliyun.origin}/download/sub-f1?signature=abc`)

    // The roots page shows the stored choice; "登出" unlinks and goes back to the settings.
    await page.evaluate(() => corvelinTest.router.push('/aliyunDrive'))
    await page.locator('[data-role=row]').nth(1).waitFor()
    expect(await page.locator('[data-role=row] .el-checkbox.is-checked').count()).toBe(0)
    await page.locator('[data-role=logout]').click()
    await page.waitForFunction(() => location.pathname === '/settings')
  }, 120000)

  it('links Baidu Netdisk through its link, pages the picker to an empty page, scans the choice', async () => {
    baidu.add_folder('/Music', 150)
    baidu.add('/a.mp3', { fs_id: '18446744073709551615' })
    const page = await open_settings()

    await page.locator('[data-role=baidu]').click()
    const [opened] = await page.evaluate(() => corvelinTest.host.opener.opened)
    expect(opened).toBe(
      `${baidu.origin}/oauth/oauth/2.0/authorize?response_type=code&client_id=Tq7LmR2xVb9KcN4wHs6PzY3dFg8JeA5u` +
        `&redirect_uri=${encodeURIComponent(`${backend.origin}/sonrel/baidu`)}&scope=basic%2Cnetdisk&device_id=app.corvelin&display=page&state=guest`,
    )
    const link = `corvelin://authorized_baidu_drive?access_token=${baidu.accessToken}&refresh_token=${baidu.refreshToken}&expires_in=2592000&scope=basic+netdisk`
    await page.evaluate((url) => corvelinTest.host.deepLinks.deliver([url]), link)
    await page.waitForFunction(() => location.pathname === '/baiduDriveFolder')
    await page.locator('[data-role=row]').nth(1).waitFor()
    expect(await names(page)).toEqual(['Music', 'a.mp3'])

    // A late page of a folder left meanwhile is dropped here too.
    baidu.faults.push({ kind: 'delay', ms: 1500 })
    await page.getByText('Music', { exact: true }).click()
    await page.waitForFunction(() => document.querySelectorAll('[data-role=crumb]').length === 2)
    await page.locator('[data-role=crumb]').first().click()
    await page.locator('[data-role=row]').nth(1).waitFor()
    await late_answer_handled(page, baidu)
    expect(await names(page)).toEqual(['Music', 'a.mp3'])

    // The token runs out while the user browses: one refresh, the page asked again.
    baidu.expire()
    const mark = baidu.journal.length
    await page.getByText('Music', { exact: true }).click()
    await page.locator('[data-role=row]').nth(99).waitFor()
    await scroll_to_end(page, 150)
    const music_pages = () => baidu.journal.slice(mark).filter((r) => r.query.get('dir') === '/Music')
    // The page after the last full one is asked for, and comes back empty.
    await expect.poll(() => music_pages().some((r) => r.query.get('start') === '200'), { timeout: 30_000 }).toBe(true)
    expect(baidu.refreshes).toBe(1)
    const music = music_pages()
    expect(music.map((r) => [r.query.get('start'), r.token])).toEqual([
      ['0', 'baidu-access-0'],
      ['0', 'baidu-access-1'],
      ['100', 'baidu-access-1'],
      ['200', 'baidu-access-1'],
    ])
    await page.screenshot({ path: join(shots, 'baidu-folder.png') })

    await page.locator('[data-role=crumb]').first().click()
    await page.locator('[data-role=row]').nth(1).waitFor()
    await page.locator('[data-role=row]').first().locator('.el-checkbox').click()
    await page.locator('[data-role=row]').first().locator('.el-checkbox.is-checked').waitFor()
    await frames(page)
    await page.screenshot({ path: join(shots, 'baidu-ticked.png') })
    const scanFrom = baidu.journal.length
    await page.locator('[data-role=confirm]').click()
    await page.waitForFunction(() => location.pathname === '/audio')
    const first = baidu.entries.get('/Music/Music-000.mp3')!
    const song = await wait_for_song(page, `uguest:${digits(first.fs_id)}`)
    expect(song).toMatchObject({ fileName: 'Music-000', path: '/Music', fileId: Number(first.fs_id), audioFrom: 'BAIDU_DRIVE' })
    const scan = baidu.journal.slice(scanFrom).filter((r) => r.query.get('method') === 'list')
    expect(scan.map((r) => r.query.get('start'))).toEqual(['0', '100'])
    const [update] = backend.requests('/sonrel/3rd_drive/v2/update_selected').filter((r) => r.body.includes('BAIDU'))
    expect(JSON.parse(update.body)).toEqual({ typ3: 'BAIDU_DRIVE', selected: [{ fileId: Number(baidu.entries.get('/Music')!.fs_id), path: '/Music' }] })
    await wait_for_song(page, `uguest:${digits(baidu.entries.get('/Music/Music-149.mp3')!.fs_id)}`)
    await page.screenshot({ path: join(shots, 'audio-after-scans.png') })

    const url = await page.evaluate((id) => corvelinTest.drives().baidu().getDownloadUrl(id), first.fs_id)
    expect(url).toBe(`${baidu.origin}/file/${first.fs_id}?sign=s1&expires=8h&access_token=baidu-access-1`)

    await page.evaluate(() => corvelinTest.router.push('/baiduDriveFolder'))
    await page.locator('[data-role=row]').nth(1).waitFor()
    expect(await page.locator('[data-role=row] .el-checkbox.is-checked').count()).toBe(1)
    await page.locator('[data-role=logout]').click()
    await page.waitForFunction(() => location.pathname === '/settings')
    // Unlinked: the entry leads to the authorisation page again.
    await page.locator('[data-role=baidu]').click()
    expect(await page.evaluate(() => corvelinTest.host.opener.opened.length)).toBe(2)
  }, 120000)
})

