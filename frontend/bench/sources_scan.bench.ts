// Scan benchmark: the real program (build/corvelin_testable under Xvfb) scans a picked folder of
// generated files, once with every outside service unreachable (closed loopback ports) and once
// with the file-name parse and the metadata services standing in on 127.0.0.1 and answering at
// once; Strawberry (its collection scan, under the same Xvfb with a HOME of its own) and mpd
// 0.23 (`mpc update --wait`) scan the same folder in the same rounds. Prints the wall time, the
// CPU time of all of each program's processes, files per second and the ratios.
//
//   npm run bench:sources   (10,000 files; CORVELIN_BENCH_FILES=N for another count,
//                            CORVELIN_BENCH_ROUNDS=N rounds, medians printed)
import { describe, it } from 'vitest'
import { execFileSync, spawn, spawnSync } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { OutsideWorld, parsed, search_answer, SUNNY } from '../sources/__tests__/outside_world'
import { KEY_AND_CHOOSE_LOCAL } from '../sources/__tests__/settings_script'
import { program_available, Sandbox } from '../test-support/program'

const FILES = Number(process.env.CORVELIN_BENCH_FILES ?? 10_000)
const ROUNDS = Number(process.env.CORVELIN_BENCH_ROUNDS ?? 1)
const PER_FOLDER = 100
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim())

interface Run {
  seconds: number
  cpu: number
}

// CPU seconds (user and system, with reaped children) of every process in the process group.
function group_cpu_seconds(group: number): number {
  let ticks = 0
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    let stat: string
    try {
      stat = readFileSync(`/proc/${name}/stat`, 'utf8')
    } catch {
      continue
    }
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
    if (Number(fields[2]) !== group) continue
    ticks += Number(fields[11]) + Number(fields[12]) + Number(fields[13]) + Number(fields[14])
  }
  return ticks / CLOCK_TICKS
}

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

// The stand-in addresses: every outside service answering at once.
function stand_ins(world: OutsideWorld): Record<string, string> {
  return {
    backendBase: world.basicUrl,
    chatCompletion: world.origin,
    catalogueRequest: world.origin,
    catalogueLyric: world.origin,
    catalogueWebHost: world.hosts.web,
  }
}

// Seconds from the folder chooser's answer to the end of the scan in the real program, and the
// CPU all its processes took meanwhile. Without endpoints every outside address is a closed
// loopback port.
async function corvelin_run(root: string, endpoints: Record<string, string>): Promise<Run> {
  const program = await Sandbox.start_program(endpoints)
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
    const group = program.child.pid!
    const cpu_before = group_cpu_seconds(group)
    const started = performance.now()
    await program.request({ op: 'answer_dialog', accept: true, path: join(root, 'music') })
    await until("return !!document.querySelector('[data-role=scan-ring]')", 'scan start')
    await until("return !!document.querySelector('[data-role=scan]')", 'scan end')
    const seconds = (performance.now() - started) / 1000
    const cpu = group_cpu_seconds(group) - cpu_before
    const stored = await program.eval<number>(`
      const repository = new window.corvelinLibrary.AudioRepository()
      let count = 0
      for (let page = 1; ; page++) {
        const rows = await repository.queryAudios(page)
        count += rows.length
        if (rows.length === 0) return count
      }`)
    if (stored !== FILES) throw new Error(`the program stored ${stored} of ${FILES} songs`)
    return { seconds, cpu }
  } finally {
    await program.sandbox.close()
  }
}

const sqlite = (db: string, query: string) => spawnSync('sqlite3', [db, query]).stdout.toString().trim()

// Strawberry's collection scan of `music`: a first start with a fresh HOME makes its database,
// the folder is then entered as its one collection folder, and the second start scans it (a
// collection folder it has never seen is scanned whole at start). The time runs from that start
// until its database holds every file.
async function strawberry_run(root: string): Promise<Run> {
  const sandbox = await Sandbox.create()
  const home = join(root, 'strawberry-home')
  mkdirSync(home, { recursive: true })
  const env = { ...sandbox.environment(), HOME: home }
  const db = join(home, '.local', 'share', 'strawberry', 'strawberry', 'strawberry.db')
  const start = () => spawn('strawberry', [], { env, stdio: 'ignore', detached: true })
  const stop = async (child: ReturnType<typeof start>) => {
    const gone = new Promise((done) => child.once('exit', done))
    process.kill(-child.pid!, 'SIGTERM')
    await Promise.race([gone, sleep(5000)])
    if (child.exitCode === null && child.signalCode === null) process.kill(-child.pid!, 'SIGKILL')
  }
  try {
    const first = start()
    for (let i = 0; i < 600 && sqlite(db, 'select count(*) from directories') !== '0'; i++) await sleep(100)
    await stop(first)
    sqlite(db, `insert into directories (path, subdirs) values ('${join(root, 'music')}', 1)`)
    const started = performance.now()
    const second = start()
    const group = second.pid!
    try {
      for (let i = 0; Number(sqlite(db, 'select count(*) from songs')) < FILES; i++) {
        if (i > 20 * 60 * 30) throw new Error('Strawberry never took every file')
        await sleep(50)
      }
      return { seconds: (performance.now() - started) / 1000, cpu: group_cpu_seconds(group) }
    } finally {
      await stop(second)
    }
  } finally {
    await sandbox.close()
  }
}

// Strawberry from Debian, installed when missing.
function ensure_strawberry(): void {
  if (existsSync('/usr/bin/strawberry') && existsSync('/usr/bin/sqlite3')) return
  const sudo = process.getuid?.() === 0 ? [] : ['sudo']
  const install = [...sudo, 'env', 'DEBIAN_FRONTEND=noninteractive', 'apt-get', 'install', '-y', '--no-install-recommends', 'strawberry', 'sqlite3']
  const done = spawnSync(install[0], install.slice(1), { stdio: 'inherit' })
  if (done.status !== 0) throw new Error('strawberry could not be installed')
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]



describe('scan of a local folder', () => {
  it(`${FILES} files: Corvelin against Strawberry and mpc update`, async () => {
    if (!program_available()) throw new Error('build/corvelin_testable is missing: run scripts/build first')
    if (!existsSync('/usr/bin/mpd') || !existsSync('/usr/bin/mpc')) throw new Error('mpd and mpc are missing: run scripts/install-deps')
    ensure_strawberry()
    const root = mkdtempSync(join(tmpdir(), 'corvelin-scan-bench-'))
    const world = await new OutsideWorld().start()
    const runs = { unreachable: [] as Run[], standIns: [] as Run[], strawberry: [] as Run[], mpd: [] as number[] }
    let requests = 0
    try {
      make_folder(root)
      // Every parse answers at once; the metadata service knows nothing and the catalogue's one
      // result is not similar, so each song costs three requests and is stored with its defaults.
      world.routes.set('/compatible-mode/v1/chat/completions', () =>
        parsed({ songName: '某首歌', artist: '某歌手', inferredArtist: null, isInferred: false }),
      )
      for (let round = 0; round < ROUNDS; round++) {
        runs.unreachable.push(await corvelin_run(root, {}))
        world.searches = [search_answer([SUNNY])]
        const before = world.journal.length
        runs.standIns.push(await corvelin_run(root, stand_ins(world)))
        requests = world.journal.length - before
        runs.strawberry.push(await strawberry_run(root))
        rmSync(join(root, 'strawberry-home'), { recursive: true, force: true })
        runs.mpd.push(await mpd_seconds(root))
      }
      const wall = (list: Run[]) => median(list.map((run) => run.seconds))
      const cpu = (list: Run[]) => median(list.map((run) => run.cpu))
      const line = (name: string, list: Run[]) =>
        `${name}: ${wall(list).toFixed(2)} s, CPU ${cpu(list).toFixed(2)} s, ${(FILES / wall(list)).toFixed(0)} files/s`
      const strawberry = runs.strawberry
      console.log(
        [
          `scan of ${FILES} files in ${FILES / PER_FOLDER} folders, ${ROUNDS} round(s), medians`,
          line('Corvelin, outside services unreachable', runs.unreachable),
          line('Corvelin, stand-ins answering at once', runs.standIns) + `, ${requests} stand-in requests`,
          line('Strawberry (collection scan)', strawberry),
          `mpd 0.23 (mpc update --wait): ${median(runs.mpd).toFixed(2)} s, ${(FILES / median(runs.mpd)).toFixed(0)} files/s`,
          `ratio Corvelin unreachable / Strawberry: time ${(wall(runs.unreachable) / wall(strawberry)).toFixed(2)}, CPU ${(cpu(runs.unreachable) / cpu(strawberry)).toFixed(2)}`,
          `ratio Corvelin with stand-ins / Strawberry (time): ${(wall(runs.standIns) / wall(strawberry)).toFixed(2)}`,
          `ratio Corvelin unreachable / mpd (time): ${(wall(runs.unreachable) / median(runs.mpd)).toFixed(2)}`,
        ].join('\n'),
      )
    } finally {
      await world.stop()
      rmSync(root, { recursive: true, force: true })
    }
  })
})
