import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { mkdirSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { envelope, StandInBackend } from '../standin-backend'
import { open_shell_page, remove_build, type ShellPage } from './page'
import { frames, settled, still } from '../../../test-support/settled'

// The main window's page in headless Chromium over the in-memory host.
let backend: StandInBackend
let shell: ShellPage | null = null
// Pictures of the layout in both themes, to look at after a run.
const shots = join(process.env.CORVELIN_SCREENSHOTS ?? tmpdir(), 'corvelin-shell-screens')

beforeAll(async () => {
  backend = await new StandInBackend().start()
  mkdirSync(shots, { recursive: true })
}, 120000)

afterEach(async () => {
  await shell?.close()
  shell = null
})

afterAll(async () => {
  await backend.stop()
  remove_build()
})

// Runs in the page: the stand-in host and the router the page exposes.
declare const corvelinTest: {
  host: {
    window: { calls: string[] }
    opener: { opened: string[] }
    audioDevices: { changed: string[]; heldLists: number; releaseLists(): void }
    deepLinks: { deliver(urls: string[]): void; listenerCount: number }
    loadingCompleteCalls: number
    stores: { file(path: string): { failWrites: boolean } }
  }
  router: { push(path: string): Promise<unknown> }
}

describe('main window page', () => {
  it('shows the layout in both themes, creates a playlist and drives the window', async () => {
    shell = await open_shell_page(backend.origin)
    const { page } = shell
    const menu = await page.locator('.menu-item').allTextContents()
    expect(menu.map((s) => s.trim())).toEqual(['专辑', '歌手', '曲库', '收藏', '听歌榜单', '最近添加'])
    expect(await page.locator('[data-role=search]').getAttribute('placeholder')).toBe('歌曲 专辑 歌手')
    // Frameless on Linux too: the window's own buttons are there.
    expect(await page.locator('.window-button').count()).toBe(3)
    expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(true)
    await page.waitForFunction(() => corvelinTest.host.loadingCompleteCalls === 1)

    // An empty search box does not navigate; a text does.
    await page.locator('[data-role=search]').press('Enter')
    expect(await page.evaluate(() => location.pathname)).toBe('/')
    await page.locator('[data-role=search]').fill('周杰伦')
    await page.locator('[data-role=search]').press('Enter')
    await page.waitForFunction(() => location.pathname === '/search')
    expect(await page.evaluate(() => new URLSearchParams(location.search).get('keyword'))).toBe('周杰伦')

    // A new playlist: an invalid name keeps the prompt open.
    await page.locator('[data-role=add-playlist]').click()
    const input = page.locator('.el-message-box input')
    await input.fill('a b')
    await page.getByRole('button', { name: '创建' }).click()
    await page.getByText('无效歌单名').waitFor()
    await input.fill('晨跑')
    await page.getByRole('button', { name: '创建' }).click()
    await page.getByText('歌单创建成功').waitFor()
    expect(await page.locator('[data-role=playlist]').allTextContents()).toEqual(['晨跑'])
    await page.locator('[data-role=playlist] a').click()
    await page.waitForFunction(() => location.pathname === '/favorote')

    await page.locator('[data-role=fullscreen]').click()
    await page.locator('[data-role=minimize]').click()
    await page.locator('[data-role=close]').click()
    await page.locator('.header').dispatchEvent('mousedown', { button: 0 })
    await page.waitForFunction(() => corvelinTest.host.window.calls.includes('hide'))
    expect(await page.evaluate(() => corvelinTest.host.window.calls)).toEqual(['set_fullscreen:true', 'minimize', 'hide', 'start_dragging'])
    await page.screenshot({ path: join(shots, 'layout-dark.png') })

    // The theme follows the settings screen at once.
    await page.locator('[data-role=settings]').click()
    await page.getByText('浅色').click()
    await page.waitForFunction(() => !document.documentElement.classList.contains('dark'))
    const bg = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg-color').trim())
    expect(bg).toBe('#ffffff')
    // The component kit fades its colours; the picture is of the settled page.
    await settled(page)
    await page.screenshot({ path: join(shots, 'settings-light.png') })
    await page.getByText('深色').click()
    await page.waitForFunction(() => document.documentElement.classList.contains('dark'))
  }, 120000)

  it('signs in through the login link only while the settings screen waits for it', async () => {
    shell = await open_shell_page(backend.origin, '/settings')
    const { page, origin } = shell
    await page.locator('[data-role=login]').waitFor()
    const link = await (await fetch(`${origin}/auth/phone`)).text()
    const url = /href="([^"]+)"/.exec(link)![1]

    // Before the login button: ignored.
    await page.evaluate((u) => corvelinTest.host.deepLinks.deliver([u]), url)
    // Nothing is to happen: a while in which a taken link would have reached the stand-in and
    // put a name in place of the guest's.
    await page.waitForTimeout(200)
    expect(await page.locator('[data-role=username]').textContent()).toBe('Guest')

    await page.locator('[data-role=login]').click()
    expect(await page.evaluate(() => corvelinTest.host.opener.opened)).toEqual([`${origin}/auth/phone`])
    await page.evaluate((u) => corvelinTest.host.deepLinks.deliver([u]), url)
    // 登出 comes with the name: the account is signed in once its user has arrived.
    await page.locator('[data-role=username]', { hasText: 'Lin' }).waitFor()
    await page.locator('[data-role=logout]').waitFor()
    expect(backend.requests('/sonrel/sys/v2/user_info').at(-1)!.headers.authorization).toBe(`Bearer ${backend.accessToken}`)
    expect(await page.locator('[data-role=cancel-account]').count()).toBe(1)

    // A refused deletion says so and keeps the account.
    backend.routes.set('/sonrel/sys/cancel_account', () => envelope(500, null, '订阅未结束'))
    await page.locator('[data-role=cancel-account]').click()
    await page.locator('.el-message-box').getByRole('button', { name: '注销' }).click()
    await page.getByText('注销中...').waitFor()
    await page.getByText('注销失败').waitFor()
    await page.getByRole('button', { name: '确认' }).click()
    expect(backend.requests('/sonrel/sys/cancel_account').map((r) => r.method)).toEqual(['DELETE'])
    expect(await page.locator('[data-role=username]').textContent()).toBe('Lin')

    // Another screen: no listener, the link goes nowhere.
    await page.locator('[data-role=logout]').click()
    await page.locator('[data-role=login]').waitFor()
    await page.locator('[data-role=login]').click()
    await page.evaluate(() => corvelinTest.router.push('/album'))
    expect(await page.evaluate(() => corvelinTest.host.deepLinks.listenerCount)).toBe(0)
    await page.evaluate(() => corvelinTest.router.push('/settings'))
    expect(await page.evaluate(() => corvelinTest.host.deepLinks.listenerCount)).toBe(1)
    await page.locator('[data-role=empty-data]').click()
    await page.getByRole('button', { name: '清除' }).last().click()
    await page.getByText('数据已经清除').waitFor()

    // A deletion the back end makes, whose local half then fails (the settings file refuses
    // writes): the dialog says the account is gone, not that the deletion failed.
    await page.locator('[data-role=login]').click()
    const again = /href="([^"]+)"/.exec(await (await fetch(`${origin}/auth/phone`)).text())![1]
    await page.evaluate((u) => corvelinTest.host.deepLinks.deliver([u]), again)
    await page.locator('[data-role=cancel-account]').waitFor()
    backend.routes.set('/sonrel/sys/cancel_account', async () => {
      await page.evaluate(() => void (corvelinTest.host.stores.file('.config').failWrites = true))
      return envelope(200)
    })
    await page.locator('[data-role=cancel-account]').click()
    await page.locator('.el-message-box').getByRole('button', { name: '注销' }).last().click()
    await page.locator('[data-role=wait-confirm]').waitFor()
    expect(await page.locator('[data-role=wait-text]').textContent()).toBe('账户已注销，本机数据未能全部删除，将在下次启动时删除')
  }, 120000)

  it('the header shows the window as it is, and the device choice survives a late list', async () => {
    shell = await open_shell_page(backend.origin, '/settings', { setup: { fullscreen: true, holdDeviceLists: true } })
    const { page } = shell
    // Full screen already: the button offers the way back at once.
    await page.locator('[data-role=fullscreen] .icon-MingcuteRestoreLine').waitFor()

    const shown = () => page.locator('[data-role=device]').textContent()
    // Lets the lists asked for so far answer, once `count` of them wait.
    const answer_lists = async (count: number) => {
      await page.waitForFunction((count) => corvelinTest.host.audioDevices.heldLists === count, count)
      await page.evaluate(() => corvelinTest.host.audioDevices.releaseLists())
      await frames(page)
    }
    await answer_lists(1)
    await page.waitForFunction(() => document.querySelector('[data-role=device]')?.textContent?.includes('默认设备'))
    // Scrolling the screen closes the drop-down: bring it into view first.
    await page.locator('[data-role=device]').scrollIntoViewIfNeeded()
    await still(page, '[data-role=device]')
    await page.locator('[data-role=device]').click()
    // The list runs below the window's edge; the keys reach its second entry as well.
    await page.locator('.el-select-dropdown__item', { hasText: '耳机' }).waitFor({ state: 'attached' })
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Enter')
    await page.getByText('确定切换音频输出设备吗？').waitFor()
    // The list asked for on opening, of the devices before the pick, answers while the question
    // is open: the pick stays.
    await answer_lists(1)
    expect(await shown()).toContain('耳机')
    await page.locator('.el-message-box').getByRole('button', { name: '确定' }).click()
    await page.waitForFunction(() => corvelinTest.host.audioDevices.changed.length === 1)
    expect(await page.evaluate(() => corvelinTest.host.audioDevices.changed)).toEqual(['耳机'])
    await frames(page)
    expect(await shown()).toContain('耳机')
    expect(await page.evaluate(() => corvelinTest.host.audioDevices.heldLists)).toBe(0)
  }, 120000)
})
