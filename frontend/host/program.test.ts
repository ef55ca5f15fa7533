// The window, dialog, menu and updater wrappers against the real program under Xvfb: the
// wrappers are built into one script, loaded into the main window's page through the test hook,
// and called there, so each call crosses the real bridge to the real native side.
import { afterAll, beforeAll, expect, it } from 'vitest'
import { build } from 'vite'
import { eventually, Sandbox, type Program } from '../test-support/program'

let sandbox: Sandbox
let program: Program

async function wrappers_script(): Promise<string> {
  const output = await build({
    configFile: false,
    logLevel: 'warn',
    build: {
      write: false,
      minify: false,
      lib: { entry: new URL('./index.ts', import.meta.url).pathname, formats: ['iife'], name: 'corvelinHost' },
    },
  })
  const chunks = (Array.isArray(output) ? output : [output]).flatMap((result) => ('output' in result ? result.output : []))
  const code = chunks.find((chunk) => chunk.type === 'chunk')!.code
  return `${code}\nwindow.corvelinHost = corvelinHost; return true`
}

beforeAll(async () => {
  const script = await wrappers_script()
  sandbox = await Sandbox.create()
  program = await sandbox.start()
  await program.wait_for_page()
  await eventually(async () => (await program.state()).visible)
  expect(await program.eval(script)).toBe(true)
}, 120000)

afterAll(async () => {
  await program?.close()
  await sandbox?.close()
})

// Starts a wrapper call in the page and leaves it running; `settled()` reads its outcome.
async function begin(call: string): Promise<{ settled(): Promise<unknown> }> {
  await program.eval(`window.__call = 'waiting';
    Promise.resolve().then(() => ${call}).then((value) => { window.__call = { value: value ?? null } },
      (error) => { window.__call = { error: String(error?.message ?? error) } }); return null`)
  return {
    settled: () =>
      eventually(async () => {
        const outcome = await program.eval('return window.__call')
        return outcome === 'waiting' ? null : outcome
      }),
  }
}

const open_dialogs = async () => (await program.request({ op: 'dialogs' })).dialogs as Array<Record<string, string>>

it('the window wrapper hides, shows and reports the window it runs in', async () => {
  const window = 'corvelinHost.native_host().window'
  expect(await (await begin(`${window}.hide()`)).settled()).toEqual({ value: null })
  expect((await program.state()).visible).toBe(false)
  expect(await (await begin(`${window}.show().then(() => ${window}.setFocus())`)).settled()).toEqual({ value: null })
  expect((await program.state()).visible).toBe(true)
  expect(await (await begin(`${window}.setFullscreen(false).then(() => ${window}.isFullscreen())`)).settled()).toEqual({ value: false })
  for (const call of ['minimize()', 'toggleMaximize()', 'startDragging()']) {
    expect(await (await begin(`${window}.${call}`)).settled()).toEqual({ value: null })
  }
}, 60000)

it.each([
  ['a Yes answers true', true, { value: true }],
  ['a No answers false', false, { value: false }],
])('the dialog wrapper asks a question: %s', async (_name, accept, outcome) => {
  const call = await begin(`corvelinHost.native_host().dialogs.ask('删除这首歌？', { title: 'Corvelin', kind: 'warning' })`)
  await eventually(async () => (await open_dialogs()).length === 1)
  expect(await open_dialogs()).toEqual([{ kind: 'message', title: 'Corvelin', message: '删除这首歌？' }])
  expect((await program.request({ op: 'answer_dialog', accept })).found).toBe(true)
  expect(await call.settled()).toEqual(outcome)
}, 60000)

it.each([
  ['a folder chosen answers its path', true, (root: string) => ({ value: root })],
  ['a closed chooser answers null', false, () => ({ value: null })],
])('the dialog wrapper opens the folder chooser: %s', async (_name, accept, outcome) => {
  const call = await begin('corvelinHost.native_host().dialogs.chooseFolder()')
  await eventually(async () => (await open_dialogs()).length === 1)
  expect((await open_dialogs())[0].kind).toBe('chooser')
  expect((await program.request({ op: 'answer_dialog', accept, path: sandbox.root })).found).toBe(true)
  expect(await call.settled()).toEqual(outcome(sandbox.root))
}, 60000)

it('the menu wrapper answers the chosen item', async () => {
  const items = `[{ id: 'play', text: '播放' }, { id: 'like', text: '收藏' }]`
  const chosen = await begin(`corvelinHost.native_host().menu.popup(${items})`)
  await eventually(async () => (await program.request({ op: 'choose_menu_item', id: 'like' })).found)
  expect(await chosen.settled()).toEqual({ value: 'like' })
}, 60000)

it('the updater wrapper is refused without a built-in key', async () => {
  const checked = await (await begin('corvelinHost.native_host().updater.check()')).settled()
  expect(checked).toEqual({ error: 'no updater public key is built in' })
  const downloaded = await (await begin('corvelinHost.native_host().updater.download(() => {})')).settled()
  expect(downloaded).toMatchObject({ error: expect.any(String) })
}, 60000)
