// The account as a user drives it in the real program under Xvfb: signing in through the login
// link, the library replicating with a stand-in peer, logout stopping it, and the local folder
// chosen through "选择". The program is pointed at the stand-ins by its test lever.
import { afterAll, afterEach, beforeAll, expect, it } from 'vitest'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { start_peer, type Peer } from '../../../library-db/__tests__/peer'
import { eventually, Sandbox, type Program } from '../../../test-support/program'
import { StandInBackend } from '../standin-backend'

let backend: StandInBackend
let peer: Peer
let sandbox: Sandbox | null = null
let program: Program | null = null

beforeAll(async () => {
  backend = await new StandInBackend().start()
  peer = await start_peer()
})

afterEach(async (context) => {
  if (context.task.result?.state === 'fail' && sandbox) console.error(sandbox.output())
  await program?.close()
  await sandbox?.close()
  program = sandbox = null
})

afterAll(async () => {
  await peer.close()
  await backend.stop()
})

// Page actions as a user makes them, run inside the main window.
const click = (selector: string) => `document.querySelector(${JSON.stringify(selector)}).click(); return null`
const text_of = (selector: string) => `return document.querySelector(${JSON.stringify(selector)})?.textContent?.trim() ?? null`
// The message box opened last (a closed one stays in the page until its fade has ended).
const box = `[...document.querySelectorAll('.el-message-box')].at(-1)`
const click_button = (label: string) =>
  `[...${box}.querySelectorAll('button')].find((b) => b.textContent.trim() === ${JSON.stringify(label)}).click(); return null`

async function create_playlist(program: Program, name: string): Promise<void> {
  const boxes = await program.eval<number>(`return document.querySelectorAll('.el-message-box').length`)
  await program.eval(click('[data-role=add-playlist]'))
  await eventually(() => program.eval<boolean>(`return document.querySelectorAll('.el-message-box').length > ${boxes}`))
  await program.eval(`const input = ${box}.querySelector('input');
    input.value = ${JSON.stringify(name)}; input.dispatchEvent(new Event('input')); return null`)
  await program.eval(click_button('创建'))
  await eventually(() => program.eval<boolean>(`return [...document.querySelectorAll('[data-role=playlist]')].some((e) => e.textContent.includes(${JSON.stringify(name)}))`))
}

const peer_names = async (collection: string) => {
  const rows = await peer.db(collection).allDocs({ include_docs: true })
  return rows.rows.filter((row) => !row.id.startsWith('_design/')).map((row) => row.doc!.favoriteName as string).sort()
}

it('a signed-in user replicates with the peer until logout', async () => {
  backend.userInfo = { accountId: 'alice-1', uuid: 'uuid-a', username: 'Alice' }
  // A playlist the user made on another machine waits on the peer.
  await peer.db('s1.favorites').put({
    _id: 'ualice-1:remote',
    id: 'ualice-1:remote',
    uid: 'alice-1',
    favoriteId: 'remote',
    favoriteName: '别处的歌单',
    cover: 'images/default_cover.png',
    order: 1,
    audios: [],
    createTime: 1,
    updateTime: 1,
  })
  sandbox = await Sandbox.create()
  sandbox.set_endpoints({
    backendBase: backend.basicUrl,
    loginPage: `${backend.origin}/auth/phone`,
    syncHost: peer.url.replace('http:', 'ws:'),
  })
  program = await sandbox.start()
  await program.wait_for_page()

  await program.eval(click('.header [data-role=settings]'))
  await eventually(() => program!.eval<boolean>(`return !!document.querySelector('[data-role=login]')`))
  await program.eval(click('[data-role=login]'))
  // The web login answers with the program's link, which reaches it through a second start.
  const link = `corvelin://authorized_sonrel?at=${backend.accessToken}&rt=${backend.refreshToken}&tet=1&rtet=2`
  expect(await sandbox.second_start([link])).toBe(0)
  await eventually(async () => (await program!.eval(text_of('[data-role=username]'))) === 'Alice')

  // Pulled from the peer into the sidebar, and a new playlist pushed to it.
  await eventually(() => program!.eval<boolean>(`return document.body.textContent.includes('别处的歌单')`))
  await create_playlist(program, '晨跑')
  await eventually(async () => (await peer_names('s1.favorites')).includes('晨跑'))
  const auth = backend.requests('/sonrel/sys/sync_gateway/auth').at(-1)!
  expect(auth.headers.authorization).toBe(`Bearer ${backend.accessToken}`)

  await program.eval(click('[data-role=logout]'))
  await eventually(() => program!.eval<boolean>(`return !!document.querySelector('[data-role=login]')`))
  // Logged out once the guest's (empty) playlists are shown.
  await eventually(() => program!.eval<boolean>(`return document.querySelectorAll('[data-role=playlist]').length === 0`))
  // Replication has stopped: the guest's playlist stays here, and the peer hears nothing more.
  await create_playlist(program, '访客歌单')
  await new Promise((resolve) => setTimeout(resolve, 1500))
  const heard = peer.requests
  await new Promise((resolve) => setTimeout(resolve, 2000))
  expect(peer.requests).toBe(heard)
  expect(await peer_names('s1.favorites')).toEqual(['晨跑', '别处的歌单'].sort())
  const output = program.output()
  expect(output).toContain('启动同步')
  expect(output).not.toContain('secret-pw')
  expect(output).not.toMatch(/access-\d|refresh-\d/)
}, 120000)

it('"选择" stores the folder picked in the system chooser', async () => {
  sandbox = await Sandbox.create()
  const music = join(sandbox.root, 'Music')
  mkdirSync(music)
  program = await sandbox.start()
  await program.wait_for_page()
  await program.eval(click('.header [data-role=settings]'))
  await eventually(() => program!.eval<boolean>(`return !!document.querySelector('[data-role=choose-local]')`))
  await program.eval(click('[data-role=choose-local]'))
  await eventually(async () => ((await program!.request({ op: 'dialogs' })).dialogs as unknown[]).length === 1)
  expect((await program.request({ op: 'answer_dialog', accept: true, path: music })).found).toBe(true)
  await eventually(() => program!.eval<boolean>(`return document.querySelector('section.settings').textContent.includes(${JSON.stringify(music)})`))
}, 120000)
