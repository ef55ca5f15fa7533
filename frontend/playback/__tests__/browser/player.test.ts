import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { mkdirSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { StandInBackend } from '../../../shell/__tests__/standin-backend'
import { open_shell_page, remove_build, type ShellPage } from '../../../shell/__tests__/browser/page'
import { ROWS_AROUND } from '../../lyrics/overlay'
import { frames, settled } from '../../../test-support/settled'

// The player bar, its queue drawer and the lyric overlay in headless Chromium, over the
// memory player. Pictures go to $CORVELIN_SCREENSHOTS (or the temporary folder) to look at.
let backend: StandInBackend
let shell: ShellPage
const shots = join(process.env.CORVELIN_SCREENSHOTS ?? tmpdir(), 'corvelin-player-screens')

interface Sent {
  command: string
  args: Record<string, unknown>
}
declare const corvelinTest: {
  host: {
    player: {
      sent: Sent[]
      statusAnswer: { play_status: string; msg: string }
      emit(event: string, payload: unknown): void
    }
    menu: { shown: unknown[][]; choice: string | null }
    fs: { texts: Map<string, string> }
  }
  playback(): {
    audioManager: {
      playAudios(audios: unknown[]): Promise<void>
      playerStore: { isMute: boolean }
      playlistStore: { sequence: Array<{ updateTime: number }>; playing: { path: string; fileName: string } }
    }
  }
}

beforeAll(async () => {
  backend = await new StandInBackend().start()
  mkdirSync(shots, { recursive: true })
  shell = await open_shell_page(backend.origin)
  await shell.page.waitForSelector('[data-role=player]')
}, 120000)

afterAll(async () => {
  await shell?.close()
  await backend.stop()
  remove_build()
})

const commands = () => shell.page.evaluate(() => corvelinTest.host.player.sent.map((c) => c.command))
const emit = (event: string, payload: unknown) =>
  shell.page.evaluate(([e, p]) => corvelinTest.host.player.emit(e as string, p), [event, payload] as const)

describe('player bar', () => {
  it('plays a queue, shows its time, seeks by click and drag, and toggles with Space once per press', { timeout: 30000 }, async () => {
    const { page } = shell
    await page.evaluate(() => {
      const song = (n: number, name: string) => ({
        id: `local:${n}`, uid: '-1', fileName: name, songName: name, path: '/music', albumName: '专辑', albumImg: 'images/default_cover.png',
        artistNames: '歌手甲', size: 100, fileId: `f${n}`, fileExt: 'mp3', audioFrom: 'LOCAL_FILE_SYSTEM', tags: ['local'],
        duration: 240, durationFmt: '04:00', createTime: 0, updateTime: 0, hasMetadata: false, playCount: 0, topPick: -1,
      })
      corvelinTest.host.fs.texts.set('/music/晴天.lrc', '[00:01.00]故事的小黄花\n[00:05.00]从出生那年就飘着\n[01:05.00]<b>童年的荡秋千</b>')
      return corvelinTest.playback().audioManager.playAudios([
        song(1, '晴天'),
        song(2, '一首名字很长很长很长很长很长很长很长很长的歌'),
        song(3, '七里香'),
      ])
    })
    await page.waitForFunction(() => corvelinTest.host.player.sent.some((c) => c.command === 'play_with_file'))
    expect(await page.locator('[data-role=song-name]').textContent()).toContain('晴天')
    await emit('onmetadata', { total_duration: 240000 })
    await emit('onbuffer', 1)
    await emit('onstart', 'onstart')
    await emit('ontimeupdate', { total_duration: 240000, current_duration: 65000 })
    await page.waitForFunction(() => document.querySelector('[data-role=current-time]')?.textContent === '1:05')
    expect(await page.locator('[data-role=duration]').textContent()).toBe('4:00')
    expect(await page.locator('[data-role=play-pause] [data-symbol]').getAttribute('data-symbol')).toBe('pause')
    await page.locator('[data-role=player]').screenshot({ path: join(shots, 'bar-playing.png') })

    // A click in the middle of the track seeks to the middle; a drag released left of it, to 0.
    const track = (await page.locator('[data-role=track]').boundingBox())!
    await page.mouse.click(track.x + track.width / 2, track.y + track.height / 2)
    await page.mouse.move(track.x + track.width * 0.8, track.y + 2)
    await page.mouse.down()
    await page.mouse.move(track.x - 40, track.y + 2, { steps: 4 })
    await page.mouse.up()
    await page.waitForFunction(() => corvelinTest.host.player.sent.filter((c) => c.command === 'seek').length === 2)
    const seeks = await page.evaluate(() => corvelinTest.host.player.sent.filter((c) => c.command === 'seek').map((c) => c.args.val))
    expect(seeks).toEqual([120000, 0])

    // Space on the page, and on a focused button (which must not also press it), toggles once.
    const before = (await commands()).length
    await page.evaluate(() => (corvelinTest.host.player.statusAnswer = { play_status: 'PLAYING', msg: '' }))
    await page.keyboard.press('Space')
    await page.locator('[data-role=next]').focus()
    await page.keyboard.down('Space')
    await page.keyboard.down('Space') // a key repeat
    await page.keyboard.up('Space')
    await page.locator('[data-role=search]').focus()
    await page.keyboard.press('Space')
    await expect.poll(async () => (await commands()).length - before).toBeGreaterThanOrEqual(4)
    // Whatever a key was to send is sent before the next frame is drawn.
    await frames(page)
    expect((await commands()).slice(before)).toEqual(['status', 'play_or_pause', 'status', 'play_or_pause'])
    expect(await page.locator('[data-role=search]').inputValue()).toBe(' ')

    // The volume slider above the volume symbol: a click low on it lowers the volume; its
    // foot (Home) sets 0, which mutes.
    await page.locator('[data-role=volume]').hover()
    const slider = page.locator('.volume-popper .el-slider__runway')
    await slider.waitFor()
    const box = (await slider.boundingBox())!
    await page.mouse.click(box.x + box.width / 2, box.y + box.height * 0.75)
    await page.waitForFunction(() => corvelinTest.host.player.sent.some((c) => c.command === 'set_volume'))
    await page.locator('.volume-popper .el-slider__button-wrapper').focus()
    await page.keyboard.press('Home')
    await page.waitForFunction(() => corvelinTest.host.player.sent.filter((c) => c.command === 'set_volume').length === 2)
    const volumes = await page.evaluate(() => corvelinTest.host.player.sent.filter((c) => c.command === 'set_volume').map((c) => c.args.val as number))
    expect(volumes[0]).toBeGreaterThan(0.2)
    expect(volumes[0]).toBeLessThan(0.3)
    expect(volumes[1]).toBe(0)
    expect(await page.evaluate(() => corvelinTest.playback().audioManager.playerStore.isMute)).toBe(true)
    await page.mouse.move(0, 0)

    // PENDING shows the spinner over the cover.
    await emit('onstatuschange', { play_status: 'PENDING', msg: '' })
    await page.locator('[data-role=spinner]').waitFor()
    await page.locator('[data-role=player]').screenshot({ path: join(shots, 'bar-pending.png') })
    await emit('onstatuschange', { play_status: 'PAUSE', msg: '' })
    await page.locator('[data-role=spinner]').waitFor({ state: 'detached' })
    expect(await page.locator('[data-role=play-pause] [data-symbol]').getAttribute('data-symbol')).toBe('play')
  })

  it('a long name scrolls with a copy behind it; the queue drawer lists, plays and removes', { timeout: 30000 }, async () => {
    const { page } = shell
    await page.locator('[data-role=next]').click()
    await page.waitForFunction(() => document.querySelector('[data-role=song-name]')?.textContent?.includes('很长'))
    await page.locator('[data-role=song-name-copy]').waitFor()
    await page.locator('[data-role=queue-button]').click()
    await page.locator('[data-role=queue-drawer]').waitFor()
    expect(await page.locator('[data-role=queue-title]').textContent()).toBe('播放列表 3')
    expect(await page.locator('.queue-row.playing .queue-name').textContent()).toContain('很长')
    await settled(page, ['[data-role=song-name]'])
    await page.screenshot({ path: join(shots, 'queue-drawer.png') })

    // The native menu: a sub-menu of playlists and the four actions; "删除" takes the row out.
    await page.evaluate(() => (corvelinTest.host.menu.choice = 'remove'))
    await page.locator('[data-role=queue-row]').nth(2).click({ button: 'right' })
    await page.waitForFunction(() => document.querySelector('[data-role=queue-title]')?.textContent === '播放列表 2')
    const menu = await page.evaluate(() => corvelinTest.host.menu.shown.at(-1))
    expect(menu).toEqual([
      { id: 'play', text: '播放' },
      { text: '添加到', items: [] },
      { separator: true },
      { id: 'remove', text: '删除' },
      { id: 'removeAll', text: '清空播放列表' },
    ])
    // Dragging the first row below the second reorders the queue, every entry stamped alike.
    const rows = page.locator('[data-role=queue-row]')
    const from = (await rows.nth(0).boundingBox())!
    const to = (await rows.nth(1).boundingBox())!
    await page.mouse.move(from.x + 100, from.y + 30)
    await page.mouse.down()
    for (let y = from.y + 30; y <= to.y + 50; y += 5) await page.mouse.move(from.x + 100, y)
    await page.mouse.up()
    await page.waitForFunction(() => document.querySelectorAll('.queue-name')[0]?.textContent?.includes('很长'))
    const stamps = await page.evaluate(() =>
      corvelinTest.playback().audioManager.playlistStore.sequence.map((a) => a.updateTime),
    )
    expect(new Set(stamps).size).toBe(1)
    expect(stamps[0]).toBeGreaterThan(0)

    // A double-click plays the row; Escape closes the drawer.
    await page.locator('[data-role=queue-row]').nth(1).dblclick()
    await page.waitForFunction(() => document.querySelector('[data-role=song-name]')?.textContent?.includes('晴天'))
    await page.keyboard.press('Escape')
    await page.locator('[data-role=queue-drawer]').waitFor({ state: 'hidden' })
    await page.waitForFunction(() => document.querySelector('[data-role=song-name-copy]') === null)
  })

  it('the lyric overlay shows the local .lrc as text, follows the position, and closes', { timeout: 30000 }, async () => {
    const { page } = shell
    await page.locator('[data-role=lyric-button]').click()
    await page.locator('[data-role=lyric-line]').first().waitFor()
    expect(await page.locator('[data-role=lyric-line]').allTextContents()).toEqual([
      '故事的小黄花', '从出生那年就飘着', '<b>童年的荡秋千</b>',
    ])
    await emit('ontimeupdate', { total_duration: 240000, current_duration: 6000 })
    await page.waitForFunction(() => document.querySelector('.lyric-line.active')?.textContent?.includes('从出生那年就飘着'))
    expect(await page.locator('[data-role=lyric-minimize]').count()).toBe(1)
    await settled(page, ['[data-role=song-name]'])
    await page.screenshot({ path: join(shots, 'lyric-overlay.png') })
    await page.locator('[data-role=lyric-close]').click()
    await page.locator('[data-role=lyric]').waitFor({ state: 'detached' })

    // A song without a lyric anywhere.
    await page.locator('[data-role=next]').click()
    await page.locator('[data-role=lyric-button]').click()
    await page.getByText('Not Found Lyric').waitFor()
    await page.locator('[data-role=lyric-close]').click()
  })

  it('a lyric of 3000 lines draws only the rows around the active one, which stays in view', { timeout: 30000 }, async () => {
    const { page } = shell
    const path = await page.evaluate(() => {
      const playing = corvelinTest.playback().audioManager.playlistStore.playing
      const two = (n: number) => String(n).padStart(2, '0')
      const text = Array.from({ length: 3000 }, (_, i) => `[${two(Math.floor(i / 60))}:${two(i % 60)}.00]line ${i}`).join('\n')
      const file = `${playing.path}/${playing.fileName}.lrc`
      corvelinTest.host.fs.texts.set(file, text)
      return file
    })
    expect(path).toBeTruthy()
    await page.locator('[data-role=lyric-button]').click()
    await page.locator('[data-role=lyric-line]').first().waitFor()
    const drawn = () => page.locator('[data-role=lyric-line]').count()
    expect(await drawn()).toBe(ROWS_AROUND + 1)
    await emit('ontimeupdate', { total_duration: 3_600_000, current_duration: 2000_500 })
    await page.waitForFunction(() => document.querySelector('.lyric-line.active')?.textContent?.trim() === 'line 2000')
    expect(await drawn()).toBe(2 * ROWS_AROUND + 1)
    // The smooth scroll brings the active row to the middle of the area.
    await page.waitForFunction(() => {
      const area = document.querySelector('[data-role=lyric-area]')!.getBoundingClientRect()
      const row = document.querySelector('.lyric-line.active')!.getBoundingClientRect()
      return Math.abs(row.top + row.height / 2 - (area.top + area.height / 2)) < 30
    })
    await page.screenshot({ path: join(shots, 'lyric-overlay-long.png') })
    await page.locator('[data-role=lyric-close]').click()
    await page.locator('[data-role=lyric]').waitFor({ state: 'detached' })
  })
})
