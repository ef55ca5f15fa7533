// Scan benchmark: the real program (build/corvelin_testable under Xvfb) scans a picked folder of
// generated files, the file-name parse and the metadata services standing in on 127.0.0.1 and
// answering at once; mpd 0.23 (`mpc update --wait`) scans the same folder. Prints files per
// second of both and their ratio.
//
//   npm run bench:sources            (10,000 files; CORVELIN_BENCH_FILES=N for another count)
import { describe, it } from 'vitest'
import { execFileSync, spawn, spawnSync } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { OutsideWorld, parsed, search_answer, SUNNY } from '../sources/__tests__/outside_world'
import { KEY_AND_CHOOSE_LOCAL } from '../sources/__tests__/settings_script'
import { program_available, Sandbox } from '../test-support/program'

const FILES = Number(process.env.CORVELIN_BENCH_FILES ?? 10_000)
const PER_FOLDER = 100
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

// FILES copies of one short MP3, PER_FOLDER to a folder.
function make_folder(root: string): void {
  const one = join(root, 'one.mp3')
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'sine=duration=1', '-b:a', '64k', one])
  for (let i = 0; i < FILES; i++) {
    const folder = join(root, 'music', `album ${String(Math.floor(i / PER_FOLDER)).padStart(3, '0')}`)
    if (i % PER_FOLDER === 0) mkdirSync(folder, { recursive: true })
    copyFileSync(one, join(folder, `歌手 ${i} - 歌曲 ${i}.mp3`))
  }
}

function free_port(): Promise<number> {
  return new Promise((resolve) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address() as { port: number }
      server.close(() => resolve(port))
    })
  })
}

// Seconds `mpc update --wait` takes to bring `music` into a fresh mpd's database. mpd starts on
// an empty folder (its first start scans what is there); the files are moved in afterwards.
async function mpd_seconds(root: string): Promise<number> {
  const dir = join(root, 'mpd')
  const library = join(dir, 'library')
  mkdirSync(library, { recursive: true })
  const port = await free_port()
  writeFileSync(
    join(dir, 'mpd.conf'),
    [
      `music_directory "${library}"`,
      `db_file "${join(dir, 'database')}"`,
      `state_file "${join(dir, 'state')}"`,
      `log_file "${join(dir, 'log')}"`,
      'bind_to_address "127.0.0.1"',
      `port "${port}"`,
      'audio_output {\n  type "null"\n  name "null"\n}',
      '',
    ].join('\n'),
  )
  const mpd = spawn('mpd', ['--no-daemon', join(dir, 'mpd.conf')], { stdio: 'ignore' })
  try {
    const mpc = (...args: string[]) => spawnSync('mpc', ['-h', '127.0.0.1', '-p', String(port), ...args])
    for (let i = 0; i < 200 && mpc('status').status !== 0; i++) await sleep(50)
    mpc('update', '--wait')
    renameSync(join(root, 'music'), join(library, 'music'))
    const started = performance.now()
    const update = mpc('update', '--wait')
    const seconds = (performance.now() - started) / 1000
    renameSync(join(library, 'music'), join(root, 'music'))
    const stats = mpc('stats').stdout.toString()
    if (update.status !== 0 || Number(/Songs:\s+(\d+)/.exec(stats)?.[1]) !== FILES) throw new Error(`mpd did not take every file:\n${stats}`)
    return seconds
  } finally {
    const ended = new Promise((resolve) => mpd.once('exit', resolve))
    mpd.kill('SIGTERM')
    await ended
  }
}

// Seconds from the folder chooser's answer to the end of the scan in the real program.
async function corvelin_seconds(root: string, world: OutsideWorld): Promise<number> {
  const program = await Sandbox.start_program({
    backendBase: world.basicUrl,
    chatCompletion: world.origin,
    catalogueRequest: world.origin,
    catalogueLyric: world.origin,
    catalogueWebHost: world.hosts.web,
  })
  try {
    const until = async (script: string, what: string) => {
      for (let i = 0; ; i++) {
        if (await program.eval<boolean>(script).catch(() => false)) return
        if (i > 20 * 60 * 30) throw new Error(`no ${what}`)
        await sleep(50)
      }
    }
    await until("return !!document.querySelector('[data-role=settings]')", 'layout')
    await program.eval("document.querySelector('[data-role=settings]').click(); return true")
    await until("return !!document.querySelector('input[data-role=chat-completion-key]')", 'settings')
    await program.eval(KEY_AND_CHOOSE_LOCAL('bench-key'))
    for (let i = 0; i < 400 && ((await program.request({ op: 'dialogs' })).dialogs as unknown[]).length === 0; i++) await sleep(50)
    const started = performance.now()
    await program.request({ op: 'answer_dialog', accept: true, path: join(root, 'music') })
    await until("return !!document.querySelector('[data-role=scan-ring]')", 'scan start')
    await until("return !!document.querySelector('[data-role=scan]')", 'scan end')
    const seconds = (performance.now() - started) / 1000
    const stored = await program.eval<number>(`
      const repository = new window.corvelinLibrary.AudioRepository()
      let count = 0
      for (let page = 1; ; page++) {
        const rows = await repository.queryAudios(page)
        count += rows.length
        if (rows.length === 0) return count
      }`)
    if (stored !== FILES) throw new Error(`the program stored ${stored} of ${FILES} songs`)
    return seconds
  } finally {
    await program.sandbox.close()
  }
}

describe('scan of a local folder', () => {
  it(`${FILES} files: Corvelin against mpc update`, async () => {
    if (!program_available()) throw new Error('build/corvelin_testable is missing: run scripts/build first')
    if (!existsSync('/usr/bin/mpd') || !existsSync('/usr/bin/mpc')) throw new Error('mpd and mpc are missing: run scripts/install-deps')
    const root = mkdtempSync(join(tmpdir(), 'corvelin-scan-bench-'))
    const world = await new OutsideWorld().start()
    try {
      make_folder(root)
      // Every parse answers at once; the metadata service knows nothing and the catalogue's one
      // result is not similar, so each song costs three requests and is stored with its defaults.
      world.routes.set('/compatible-mode/v1/chat/completions', () =>
        parsed({ songName: '某首歌', artist: '某歌手', inferredArtist: null, isInferred: false }),
      )
      world.searches = [search_answer([SUNNY])]
      const corvelin = await corvelin_seconds(root, world)
      const requests = world.journal.length
      const mpd = await mpd_seconds(root)
      const line = (name: string, s: number) => `${name}: ${s.toFixed(2)} s, ${(FILES / s).toFixed(0)} files/s`
      console.log(
        [
          `scan of ${FILES} files in ${FILES / PER_FOLDER} folders`,
          line('Corvelin (walk, parse, metadata look-up, store)', corvelin) + `, ${requests} stand-in requests`,
          line('mpd 0.23 (mpc update --wait)', mpd),
          `ratio Corvelin / mpd (time): ${(corvelin / mpd).toFixed(2)}`,
        ].join('\n'),
      )
    } finally {
      await world.stop()
      rmSync(root, { recursive: true, force: true })
    }
  })
})
