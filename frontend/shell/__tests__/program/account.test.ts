// The account as a user drives it in the real program under Xvfb: signing in through the login
// link, the library replicating with a stand-in peer, logout stopping it, and the local folder
// chosen through "选择". The program is pointed at the stand-ins by its test lever.
import { afterAll, afterEach, beforeAll, expect, it } from 'vitest'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { start_peer, type Peer } from '../../../library-db/__tests__/peer'
import { eventually, Sandbox, type Program } from '../../../test-support/program'
import { envelope, StandInBackend } from '../standin-backend'
import { AccountText } from '../../settings/accountService'
import { AccountStartLog } from '../../account_start'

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

afterEach(() => {
  backend.routes.set('/sonrel/sys/v2/user_info', (req) => backend.authorized(req, () => envelope(200, backend.userInfo)))
  backend.routes.delete('/sonrel/sys/cancel_account')
})

// Page actions as a user makes them, run inside the main window.
const click = (selector: string) => `document.querySelector(${JSON.stringify(selector)}).click(); return null`
const text_of = (selector: string) => `return document.querySelector(${JSON.stringify(selector)})?.textContent?.trim() ?? null`
// The message box opened by the last action (a closed one stays in the page until its fade
// has ended, so the ones there before are marked).
const box = `document.querySelector('.el-message-box:not([data-seen])')`
const click_button = (label: string) =>
  `[...${box}.querySelectorAll('button')].find((b) => b.textContent.trim() === ${JSON.stringify(label)}).click(); return null`

// Clicks what opens a message box and waits for the box.
async function open_box(program: Program, selector: string): Promise<void> {
  await program.eval(`document.querySelectorAll('.el-message-box').forEach((b) => b.setAttribute('data-seen', '')); return null`)
  await program.eval(click(selector))
  await eventually(() => program.eval<boolean>(`return !!${box}`))
}

async function create_playlist(program: Program, name: string): Promise<void> {
  await open_box(program, '[data-role=add-playlist]')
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

// The back end's answers to the user information held back until the test lets them go.
function hold_user_info(): () => void {
  let release!: () => void
  const released = new Promise<void>((resolve) => (release = resolve))
  backend.routes.set('/sonrel/sys/v2/user_info', async (req) => (await released, backend.authorized(req, () => envelope(200, backend.userInfo))))
  return release
}

async function signed_in_program(): Promise<Program> {
  sandbox = await Sandbox.create()
  sandbox.set_endpoints({ backendBase: backend.basicUrl, loginPage: `${backend.origin}/auth/phone`, syncHost: peer.url.replace('http:', 'ws:') })
  const started = await sandbox.start()
  await started.wait_for_page()
  await started.eval(click('.header [data-role=settings]'))
  await eventually(() => started.eval<boolean>(`return !!document.querySelector('[data-role=login]')`))
  await started.eval(click('[data-role=login]'))
  const link = `corvelin://authorized_sonrel?at=${backend.accessToken}&rt=${backend.refreshToken}&tet=1&rtet=2`
  expect(await sandbox.second_start([link])).toBe(0)
  return started
}

// The next start on the same files: the user it shows, and whether the account's library is left.
async function next_start(accountId: string): Promise<{ user: string | null; signedIn: boolean; library: boolean }> {
  program = await sandbox!.start()
  await program.wait_for_page()
  await program.eval(click('.header [data-role=settings]'))
  await eventually(() => program!.eval<boolean>(`return !!document.querySelector('[data-role=username]')?.textContent.trim()`))
  return {
    user: await program.eval(text_of('[data-role=username]')),
    signedIn: await program.eval<boolean>(`return !!document.querySelector('[data-role=logout]')`),
    library: await program.eval<boolean>(`return window.corvelinLibrary.databaseExists(${JSON.stringify(accountId)})`),
  }
}

it('a sign-in overtaken while its user is held back applies nothing, now and at the next start', async () => {
  backend.userInfo = { accountId: 'bob-1', uuid: 'uuid-b', username: 'Bob' }
  const release = hold_user_info()
  const asked = backend.requests('/sonrel/sys/v2/user_info').length
  program = await signed_in_program()
  await eventually(() => backend.requests('/sonrel/sys/v2/user_info').length > asked)
  // Until the back end has answered with the user nobody is signed in: "登入" and "清除" stay.
  expect(await program.eval<boolean>(`return !!document.querySelector('[data-role=logout]')`)).toBe(false)
  expect(await program.eval(text_of('[data-role=username]'))).toBe('Guest')
  await create_playlist(program, '访客歌单')
  await open_box(program, '[data-role=empty-data]')
  await program.eval(click_button('清除'))
  await eventually(() => program!.eval<boolean>(`return document.body.textContent.includes('数据已经清除')`))
  release()
  await eventually(() => program!.output().includes(AccountText.loginOvertaken))
  expect(await program.eval(text_of('[data-role=username]'))).toBe('Guest')
  expect(await program.eval<boolean>(`return !!document.querySelector('[data-role=login]')`)).toBe(true)
  expect(await program.eval<boolean>(`return window.corvelinLibrary.databaseExists('bob-1')`)).toBe(false)
  await program.kill()

  expect(await next_start('bob-1')).toEqual({ user: 'Guest', signedIn: false, library: false })
}, 120000)

it('a kill while 注销 waits for the back end, which deleted the account: the next start is the guest without its library', async () => {
  backend.userInfo = { accountId: 'carol-1', uuid: 'uuid-c', username: 'Carol' }
  program = await signed_in_program()
  await eventually(async () => (await program!.eval(text_of('[data-role=username]'))) === 'Carol')
  await create_playlist(program, '晨跑')
  // The back end deletes the account and the answer never comes; it knows the user no more.
  let deleted = false
  backend.routes.set('/sonrel/sys/cancel_account', () => ((deleted = true), new Promise(() => {})))
  backend.routes.set('/sonrel/sys/v2/user_info', (req) =>
    deleted ? envelope(401, null, '账户不存在') : backend.authorized(req, () => envelope(200, backend.userInfo)),
  )
  await open_box(program, '[data-role=cancel-account]')
  await program.eval(click_button('注销'))
  await eventually(() => deleted)
  await program.kill()

  expect(await next_start('carol-1')).toEqual({ user: 'Guest', signedIn: false, library: false })
  expect(program.output()).toContain(AccountStartLog.deletionFinished + 'carol-1')
}, 120000)
