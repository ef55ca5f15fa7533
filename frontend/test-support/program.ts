// The real program (build/corvelin_testable) for tests: a private X server (Xvfb), session bus
// and keyring, a fresh HOME, the stand-in addresses it is to use ($CORVELIN_TEST_ENDPOINTS),
// and a connection to its test hook (one JSON request per line, one JSON answer per line; the
// operations are listed in src/app/test_hook.h).
//
//   const sandbox = await Sandbox.create()        // several starts, second starts, output
//   sandbox.set_endpoints({ backendBase: ... })
//   const program = await sandbox.start()
//
//   const program = await Sandbox.start_program({ chatCompletion: ... })   // one start
//   ...
//   await program.sandbox.close()                  // ends every program it started as well
import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { connect, type Socket } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'

const here = new URL('.', import.meta.url).pathname

const testable = () => process.env.CORVELIN_TESTABLE ?? resolve(here, '..', '..', 'build', 'corvelin_testable')

export function testable_path(): string {
  const path = testable()
  if (!existsSync(path)) throw new Error(`${path} is missing: build it first (bash scripts/build)`)
  return path
}

// Whether the test build and the servers a sandbox runs are on this machine.
export function program_available(): boolean {
  return [testable(), '/usr/bin/Xvfb', '/usr/bin/dbus-daemon', '/usr/bin/gnome-keyring-daemon'].every((path) => existsSync(path))
}

const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms))

// Polls until the check gives something truthy; the check may be async and may throw meanwhile.
export async function eventually<T>(check: () => T | Promise<T>, timeoutMs = 20000): Promise<T> {
  const deadline = Date.now() + timeoutMs
  let last: unknown
  for (;;) {
    try {
      const value = await check()
      if (value) return value
    } catch (error) {
      last = error
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting${last ? `: ${String(last)}` : ''}`)
    await sleep(50)
  }
}

function kill_group(child: ChildProcess, signal: NodeJS.Signals): void {
  try {
    if (child.pid) process.kill(-child.pid, signal)
  } catch {
    // Already gone.
  }
}

async function end(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return kill_group(child, 'SIGKILL')
  const gone = new Promise<void>((done) => child.once('exit', () => done()))
  kill_group(child, 'SIGTERM')
  await Promise.race([gone, sleep(3000)])
  // Whatever the program left in its group (web processes) goes with it.
  kill_group(child, 'SIGKILL')
}

export class Sandbox {
  readonly root: string
  private m_display = ''
  private m_bus = ''
  private m_children: ChildProcess[] = []
  private m_programs: Program[] = []
  private m_endpoints: Record<string, string> = {}

  private constructor() {
    this.root = mkdtempSync(join(tmpdir(), 'corvelin-program-'))
    mkdirSync(this.home, { recursive: true })
    mkdirSync(join(this.root, 'run'), { recursive: true, mode: 0o700 })
  }

  get home(): string {
    return join(this.root, 'home')
  }

  // Where the program may read and write without a picked folder.
  get localData(): string {
    return join(this.home, '.local', 'share', 'app.corvelin')
  }

  get endpointsFile(): string {
    return join(this.root, 'endpoints.json')
  }

  // Xvfb, a session bus and an unlocked keyring of their own.
  static async create(): Promise<Sandbox> {
    const sandbox = new Sandbox()
    try {
      await sandbox.start_servers()
    } catch (error) {
      await sandbox.close()
      throw error
    }
    return sandbox
  }

  // A sandbox of its own with these stand-in addresses and the program started in it, for tests
  // that start it once; program.sandbox.close() ends both.
  static async start_program(endpoints: Record<string, string> = {}): Promise<Program> {
    const sandbox = await Sandbox.create()
    try {
      sandbox.set_endpoints(endpoints)
      return await sandbox.start()
    } catch (error) {
      await sandbox.close()
      throw error
    }
  }

  private async start_servers(): Promise<void> {
    // Xvfb picks a free display and writes its number to fd 3, so sandboxes run side by side.
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1200x24', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
      detached: true,
    })
    this.m_children.push(xvfb)
    const display = await new Promise<string>((done, fail) => {
      let text = ''
      const timer = setTimeout(() => fail(new Error('Xvfb wrote no display')), 20000)
      xvfb.stdio[3]!.on('data', (chunk: Buffer) => {
        text += chunk.toString()
        if (text.includes('\n')) {
          clearTimeout(timer)
          done(text.trim())
        }
      })
    })
    this.m_display = `:${display}`
    const socket = join(this.root, 'bus')
    this.m_bus = `unix:path=${socket}`
    this.m_children.push(
      spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=${this.m_bus}`], {
        stdio: 'ignore',
        detached: true,
      }),
    )
    await eventually(() => existsSync(socket), 5000)
    // An empty password line creates and unlocks the login keyring; the daemon stays on the bus.
    const keyring = spawn('/bin/sh', ['-c', "printf '\\n' | exec gnome-keyring-daemon --unlock --components=secrets"], {
      env: this.environment(),
      stdio: 'ignore',
    })
    await new Promise((done) => keyring.once('exit', done))
    this.set_endpoints({})
  }

  environment(): Record<string, string> {
    return {
      HOME: this.home,
      XDG_RUNTIME_DIR: join(this.root, 'run'),
      DISPLAY: this.m_display,
      DBUS_SESSION_BUS_ADDRESS: this.m_bus,
      NO_AT_BRIDGE: '1',
      PATH: '/usr/local/bin:/usr/bin:/bin',
      LANG: 'C.UTF-8',
      // No sound server in the sandbox: nothing may reach one elsewhere.
      PULSE_SERVER: `unix:${join(this.root, 'no-pulse')}`,
      CORVELIN_TEST_ENDPOINTS: this.endpointsFile,
    }
  }

  // The stand-in addresses of the next start; every outside address not given is a closed
  // loopback port, so nothing leaves the machine.
  set_endpoints(endpoints: Record<string, string>): void {
    const closed = 'http://127.0.0.1:9'
    this.m_endpoints = {
      backendBase: closed,
      loginPage: closed,
      syncHost: 'ws://127.0.0.1:9',
      baiduRedirectHost: closed,
      aliyunOAuth: closed,
      aliyunApi: closed,
      baiduOAuth: closed,
      baiduApi: closed,
      catalogueRequest: closed,
      catalogueLyric: closed,
      // A bare host name: the page puts the scheme in front.
      catalogueWebHost: '127.0.0.1:9',
      chatCompletion: closed,
      update: closed,
      ...endpoints,
    }
    writeFileSync(this.endpointsFile, JSON.stringify(this.m_endpoints))
  }

  // Starts the program and waits for its test hook.
  async start(name = 'program', args: string[] = []): Promise<Program> {
    const hook = join(this.root, `${name}.hook`)
    rmSync(hook, { force: true })
    const child = this.spawn_program(name, args, { CORVELIN_TEST_HOOK: hook })
    const socket = await eventually(
      () =>
        new Promise<Socket | null>((done) => {
          if (child.exitCode !== null) throw new Error(`the program ended: ${this.output(name)}`)
          const attempt = connect(hook)
          attempt.once('connect', () => done(attempt))
          attempt.once('error', () => done(null))
        }),
      30000,
    )
    const program = new Program(this, child, socket!, () => this.output(name))
    this.m_programs.push(program)
    return program
  }

  // A start that hands its arguments to the running instance and ends; answers its exit code.
  async second_start(args: string[], name = 'second'): Promise<number | null> {
    const child = this.spawn_program(name, args, {})
    const code = await Promise.race([
      new Promise<number | null>((done) => child.once('exit', (exitCode) => done(exitCode))),
      sleep(20000).then(() => null),
    ])
    await end(child)
    return code
  }

  private spawn_program(name: string, args: string[], extra: Record<string, string>): ChildProcess {
    const out = openSync(join(this.root, `${name}.out`), 'a')
    const child = spawn(testable_path(), args, {
      env: { ...this.environment(), ...extra },
      stdio: ['ignore', out, out],
      detached: true,
    })
    this.m_children.push(child)
    return child
  }

  output(name = 'program'): string {
    const file = join(this.root, `${name}.out`)
    return existsSync(file) ? readFileSync(file, 'utf8') : ''
  }

  async close(): Promise<void> {
    for (const program of this.m_programs) await program.close()
    this.m_programs = []
    for (const child of [...this.m_children].reverse()) await end(child)
    this.m_children = []
    if (!process.env.CORVELIN_KEEP_SANDBOX) rmSync(this.root, { recursive: true, force: true })
  }
}

export class Program {
  private m_buffer = ''
  private m_waiting: Array<(line: string) => void> = []

  constructor(
    readonly sandbox: Sandbox,
    readonly child: ChildProcess,
    private readonly m_socket: Socket,
    readonly output: () => string,
  ) {
    m_socket.setEncoding('utf8')
    m_socket.on('data', (chunk: string) => {
      this.m_buffer += chunk
      let newline: number
      while ((newline = this.m_buffer.indexOf('\n')) !== -1) {
        const line = this.m_buffer.slice(0, newline)
        this.m_buffer = this.m_buffer.slice(newline + 1)
        this.m_waiting.shift()?.(line)
      }
    })
  }

  // One request to the test hook; answers are in request order.
  request(request: Record<string, unknown>): Promise<Record<string, any>> {
    return new Promise((done) => {
      this.m_waiting.push((line) => done(JSON.parse(line)))
      this.m_socket.write(JSON.stringify(request) + '\n')
    })
  }

  // A native command called as the window's page calls it: resolves with its answer, rejects
  // with its rejection value.
  async invoke<T>(command: string, args: object = {}, window = 'main'): Promise<T> {
    const reply = await this.request({ op: 'invoke', window, command, args: JSON.stringify(args) })
    if (!reply.ok) throw new Error(`invoke failed: ${JSON.stringify(reply)}`)
    const value = JSON.parse(reply.value)
    if (reply.outcome === 'rejected') throw value
    return value as T
  }

  // The `invoke` the host wrappers take.
  invoker(window = 'main'): <T>(command: string, args?: object) => Promise<T> {
    return (command, args) => this.invoke(command, args, window)
  }

  // Runs the body of an async function in the window's page; answers its JSON value. `waitMs`
  // bounds one attempt (the hook's own limit is 30 s).
  async eval<T = unknown>(script: string, window = 'main', waitMs?: number): Promise<T> {
    const reply = await this.request({ op: 'eval', window, script, ...(waitMs ? { wait_ms: waitMs } : {}) })
    if (!reply.ok) throw new Error(`script failed: ${reply.value}`)
    return JSON.parse(reply.value) as T
  }

  // Waits until the page has loaded, has the bridge and, for "main", shows the layout.
  async wait_for_page(window = 'main'): Promise<void> {
    const layout = window === 'main' ? "&& !!document.querySelector('.layout')" : ''
    // Each attempt is short: a script that reaches the window's first document while its page
    // replaces it is never answered.
    await eventually(() => this.eval<boolean>(`return location.protocol === 'app:' && document.readyState === 'complete' && !!window.__CORVELIN__ ${layout}`, window, 3000), 30000)
  }

  state(window = 'main'): Promise<Record<string, any>> {
    return this.request({ op: 'state', window })
  }

  // Ends the program at once, as a crash or a power cut would: nothing of it runs on.
  async kill(): Promise<void> {
    this.m_socket.destroy()
    if (this.child.exitCode !== null || this.child.signalCode !== null) return
    const gone = new Promise<void>((done) => this.child.once('exit', () => done()))
    kill_group(this.child, 'SIGKILL')
    await gone
  }

  // Ends the program; the sandbox calls it again on its own close, which then does nothing.
  async close(): Promise<void> {
    if (this.m_socket.destroyed) return
    this.m_socket.destroy()
    await end(this.child)
  }
}
