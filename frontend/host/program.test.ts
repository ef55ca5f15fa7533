// The window, dialog, menu, updater and file-system wrappers against the real program under Xvfb: the
// wrappers are built into one script, loaded into the main window's page through the test hook,
// and called there, so each call crosses the real bridge to the real native side.
import { createHash, randomBytes } from 'node:crypto'
import { mkdirSync, readFileSync, truncateSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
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
    // A whole file crossing both ways takes seconds on a loaded machine: the wait is the case's own.
    settled: () =>
      eventually(async () => {
        const outcome = await program.eval('return window.__call')
        return outcome === 'waiting' ? null : outcome
      }, 55000),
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

const sha256 = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex')

// What the page got from readFile (its length and SHA-256, computed there), after writing the same
// bytes back through writeFile to `copy`.
const read_and_copy = (path: string, copy: string) => `(async () => {
  const fs = corvelinHost.native_host().fs
  const bytes = await fs.readFile(${JSON.stringify(path)})
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))
  await fs.writeFile(${JSON.stringify(copy)}, bytes)
  return { bytes: bytes instanceof Uint8Array, length: bytes.length, sha256: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('') }
})()`

it.each([
  ['no bytes', new Uint8Array(0)],
  ['every byte value', Uint8Array.from({ length: 256 }, (_, i) => i)],
  ['a cover of 1 MiB', randomBytes((1 << 20) + 1)],
  ['a song of 20 MiB', randomBytes((20 << 20) + 2)],
])('the file-system wrapper reads and writes %s whole', async (name, content) => {
  const folder = join(sandbox.localData, 'caches')
  mkdirSync(folder, { recursive: true })
  const file = join(folder, `${name}.bin`)
  const copy = join(folder, `${name}.copy`)
  writeFileSync(file, content)
  const got = await (await begin(read_and_copy(file, copy))).settled()
  expect(got).toEqual({ value: { bytes: true, length: content.length, sha256: sha256(content) } })
  expect(sha256(readFileSync(copy))).toBe(sha256(content))
}, 60000)

it('the file-system wrapper is refused a file above 64 MiB, with the reason', async () => {
  const file = join(sandbox.localData, 'large.bin')
  writeFileSync(file, '')
  truncateSync(file, (64 << 20) + 1)
  const got = await (await begin(`corvelinHost.native_host().fs.readFile(${JSON.stringify(file)})`)).settled()
  expect(got).toEqual({ error: `fs: read_file "${file}": file larger than 64 MiB` })
}, 60000)
