// The library across account actions in the real program under Xvfb: 清除数据 killed midway and
// the next start, and queue writes still under way when the user logs out.
import { afterAll, afterEach, beforeAll, expect, it } from 'vitest'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { eventually, Sandbox, type Program } from '../../../test-support/program'
import { StandInBackend } from '../standin-backend'

let backend: StandInBackend
let sandbox: Sandbox | null = null
let program: Program | null = null

beforeAll(async () => {
  backend = await new StandInBackend().start()
})

// The sandbox ends every program started in it.
afterEach(async (context) => {
  if (context.task.result?.state === 'fail') console.error(sandbox?.output())
  await sandbox?.close()
  sandbox = null
})

afterAll(() => backend.stop())

const click = (selector: string) => `document.querySelector(${JSON.stringify(selector)}).click(); return null`
const shown = (selector: string) => `return !!document.querySelector(${JSON.stringify(selector)})`
const box = `document.querySelector('.el-message-box:not([data-seen])')`
const click_button = (label: string) =>
  `[...${box}.querySelectorAll('button')].find((b) => b.textContent.trim() === ${JSON.stringify(label)}).click(); return null`

// Page helpers: the library and the stores.
const page = `
  const lib = window.corvelinLibrary;
  const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia;
  const song = (id) => ({ id, uid: '-1', fileName: id, songName: id, path: '/music', albumName: '专辑', albumImg: 'images/default_cover.png',
    artistNames: '歌手', size: 1, fileId: id, fileExt: 'mp3', audioFrom: 'LOCAL_FILE_SYSTEM', tags: ['local'], duration: 1, durationFmt: '00:01',
    createTime: 1, updateTime: 1, hasMetadata: false, playCount: 0, topPick: -1 });
  const counts = async () => [
    (await new lib.AudioRepository().queryAudiosByKeyword('')).length,
    (await new lib.AlbumRepository().queryAlbumsByKeyword('')).length,
    (await new lib.ArtistRepository().queryArtistsByKeyword('')).length,
    (await new lib.FavoriteRepository().queryFavorites()).length,
    (await new lib.PlayListRepository().queryPlaylist()).length,
  ];
`

async function open_settings(program: Program): Promise<void> {
  await program.eval(click('.header [data-role=settings]'))
  await eventually(() => program.eval<boolean>(shown('section.settings')))
}

async function open_box(program: Program, selector: string): Promise<void> {
  await program.eval(`document.querySelectorAll('.el-message-box').forEach((b) => b.setAttribute('data-seen', '')); return null`)
  await program.eval(click(selector))
  await eventually(() => program.eval<boolean>(`return !!${box}`))
}

it('清除数据 killed once it has begun is finished by the next start: no song, playlist or setting of the cleared library is back', async () => {
  sandbox = await Sandbox.create()
  sandbox.set_endpoints({})
  program = await sandbox.start()
  await program.wait_for_page()
  // 3,000 songs with their albums and artists, playlists, a queue and a setting of the user's own.
  const filled = await program.eval<number[]>(
    page +
      `
    const songs = Array.from({ length: 3000 }, (_, i) => song('local:s' + i));
    for (let i = 0; i < songs.length; i += 500) await new lib.AudioRepository().addNewAudios(songs.slice(i, i + 500));
    for (let i = 0; i < 100; i++) await new lib.AlbumRepository().addAlbum({ id: 'u-1:al' + i, uid: '-1', albumId: 'al' + i, albumName: '专辑' + i,
      albumImg: '', artistName: '', artistId: '', albumRelease: '', createTime: 1, updateTime: 1 });
    for (let i = 0; i < 50; i++) await new lib.ArtistRepository().addArtist({ id: 'u-1:ar' + i, uid: '-1', artistId: 'ar' + i, artistName: '歌手' + i,
      artistImg: '', createTime: 1, updateTime: 1 });
    for (let i = 0; i < 10; i++) await new lib.FavoriteRepository().addFavorite({ id: 'u-1:f' + i, uid: '-1', favoriteId: 'f' + i, favoriteName: '歌单' + i,
      cover: 'images/default_cover.png', order: i, audios: songs.slice(0, 50), createTime: 1, updateTime: 1 });
    await new lib.PlayListRepository().replacePlaylist(songs.slice(0, 300));
    await pinia._s.get('config').updateConfig('theme', 'LIGHT');
    return counts();`,
    'main',
    120000,
  )
  expect(filled).toEqual([3000, 100, 50, 10, 300])
  const config = join(sandbox.localData, '.config')
  const theme = () => (JSON.parse(readFileSync(config, 'utf8')) as Record<string, unknown>).theme

  await open_settings(program)
  await open_box(program, '[data-role=empty-data]')
  await program.eval(click_button('清除'))
  // Begun: the settings are back at their defaults. Killed as a crash would end it.
  await eventually(() => theme() !== 'LIGHT', 60000)
  process.kill(-program.child.pid!, 'SIGKILL')
  await program.close()

  program = await sandbox.start('again')
  await program.wait_for_page()
  expect(await program.eval<number[]>(page + 'return counts()')).toEqual([0, 0, 0, 0, 0])
  expect(await program.eval(`return document.querySelectorAll('[data-role=playlist]').length`)).toBe(0)
  expect(theme()).not.toBe('LIGHT')
  const mark = join(sandbox.localData, 'library.pending-clear')
  expect(existsSync(mark) ? JSON.parse(readFileSync(mark, 'utf8')) : {}).toEqual({})
}, 240000)

it('the queue changed just before 登出 is in the account stored queue at its next sign-in, and the guest keeps its own', async () => {
  backend.userInfo = { accountId: 'alice-7', uuid: 'uuid-a', username: 'Alice' }
  sandbox = await Sandbox.create()
  sandbox.set_endpoints({ backendBase: backend.basicUrl, loginPage: `${backend.origin}/auth/phone` })
  program = await sandbox.start()
  await program.wait_for_page()
  const stored_queue = page + `await new lib.PlayListRepository().removeById('none'); return (await new lib.PlayListRepository().queryPlaylist()).map((e) => e.id).sort();`
  // The guest's own queue of two, put in once the play-order controller writes the queue's changes.
  await eventually(async () => {
    const queue = `const queue = pinia._s.get('playlistStore'); if (queue.sequence.length === 0) queue.sequence.push(song('local:g1'), song('local:g2'));`
    return (await program!.eval<string[]>(page + queue + stored_queue.slice(page.length))).length === 2
  })

  const sign_in = async () => {
    await program!.eval(click('[data-role=login]'))
    const link = `corvelin://authorized_sonrel?at=${backend.accessToken}&rt=${backend.refreshToken}&tet=1&rtet=2`
    expect(await sandbox!.second_start([link])).toBe(0)
    await eventually(async () => (await program!.eval(`return document.querySelector('[data-role=username]')?.textContent?.trim()`)) === 'Alice')
    await eventually(() => program!.eval<boolean>(shown('[data-role=logout]')))
    // Signed in once her library is open and her (empty) stored queue is the one in the player.
    await eventually(() => program!.eval<boolean>(page + `return lib.currentDatabase()?.name === 'alice-7' && pinia._s.get('playlistStore').sequence.every((e) => !e.id.startsWith('local:g'))`))
  }
  await open_settings(program)
  await sign_in()
  // Alice's queue is replaced by 5,000 songs, one more is added, and she logs out at once.
  await program.eval(
    page +
      `
    const queue = pinia._s.get('playlistStore');
    queue.sequence.splice(0, queue.sequence.length, ...Array.from({ length: 5000 }, (_, i) => song('local:a' + i)));
    await new Promise((r) => setTimeout(r, 0));
    queue.sequence.push(song('local:last'));
    await new Promise((r) => setTimeout(r, 0));
    document.querySelector('[data-role=logout]').click();
    return null`,
  )
  await eventually(() => program!.eval<boolean>(shown('[data-role=login]')))
  // Logged out once the guest's library is open and its queue is the one in the player.
  await eventually(() => program!.eval<boolean>(page + `return lib.currentDatabase()?.name === 'guest' && pinia._s.get('playlistStore').sequence.length === 2`))
  // Once every queue write asked for before has ended, the guest's stored queue is its own.
  expect(await program.eval<string[]>(stored_queue, 'main', 60000)).toEqual(['local:g1', 'local:g2'])

  await sign_in()
  const alice = await program.eval<string[]>(stored_queue, 'main', 60000)
  expect(alice).toHaveLength(5001)
  expect(alice).toContain('local:last')
}, 240000)
