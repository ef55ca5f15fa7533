// The real program (build/corvelin_testable) for front-end tests that need the native side: a
// private X server (Xvfb), a private session bus, a fresh HOME, and the program's test hook,
// through which a test calls the native commands as the main window does.
//
// Hook protocol (one JSON line each way):
//   {"op":"invoke","window":"main","command":C,"args":"<JSON>"} -> {"ok","outcome","value":"<JSON>"}
//   {"op":"eval","window":"main","script":S}                   -> {"ok","value":"<JSON or error>"}
import { spawn, type ChildProcess } from 'node:child_process'
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createConnection, type Socket } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'

const here = new URL('.', import.meta.url).pathname

export function testable_path(): string {
  return process.env.CORVELIN_TESTABLE ?? resolve(here, '..', '..', 'build', 'corvelin_testable')
}

export function program_available(): boolean {
  return existsSync(testable_path()) && existsSync('/usr/bin/Xvfb') && existsSync('/usr/bin/dbus-daemon')
}

const CLOSED_ENDPOINTS: Record<string, string> = {
  ...Object.fromEntries(
    [
      'backendBase',
      'loginPage',
      'baiduRedirectHost',
      'aliyunOAuth',
      'aliyunApi',
      'baiduOAuth',
      'baiduApi',
      'catalogueRequest',
      'catalogueLyric',
      'chatCompletion',
      'update',
    ].map((name) => [name, 'http://127.0.0.1:9']),
  ),
  catalogueWebHost: '127.0.0.1:9',
  syncHost: 'ws://127.0.0.1:9',
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

function stop_group(child: ChildProcess | null): void {
  if (!child?.pid || child.exitCode !== null) return
  try {
    process.kill(-child.pid, 'SIGKILL')
  } catch {
    // Already gone.
  }
}

export class Program {
  readonly root: string
  private m_xvfb: ChildProcess | null = null
  private m_dbus: ChildProcess | null = null
  private m_program: ChildProcess | null = null
  private m_socket: Socket | null = null
  private m_buffer = ''
  private m_waiting: Array<(line: string) => void> = []

  private constructor() {
    this.root = mkdtempSync(join(tmpdir(), 'corvelin-program-'))
    mkdirSync(this.home, { recursive: true })
    mkdirSync(join(this.root, 'run'), { mode: 0o700 })
  }

  get home(): string {
    return join(this.root, 'home')
  }

  // Where the program may read and write without a picked folder.
  get localData(): string {
    return join(this.home, '.local/share/app.corvelin')
  }

  // `endpoints` replace some of the stand-in addresses; every other one is a closed loopback
  // port, so the program never talks to an outside host.
  static async start(endpoints: Record<string, string> = {}): Promise<Program> {
    const program = new Program()
    try {
      const file = join(program.root, 'endpoints.json')
      writeFileSync(file, JSON.stringify({ ...CLOSED_ENDPOINTS, ...endpoints }))
      await program.boot({ CORVELIN_TEST_ENDPOINTS: file })
    } catch (error) {
      await program.stop()
      throw error
    }
    return program
  }

  private async boot(extraEnv: Record<string, string>): Promise<void> {
    // Xvfb picks a free display and writes its number on fd 3, so tests may run side by side.
    this.m_xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1200x24', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
      detached: true,
    })
    const display = await new Promise<string>((resolve, reject) => {
      let text = ''
      const timer = setTimeout(() => reject(new Error('Xvfb gave no display')), 20000)
      this.m_xvfb!.stdio[3]!.on('data', (chunk: Buffer) => {
        text += chunk.toString()
        if (text.includes('\n')) {
          clearTimeout(timer)
          resolve(':' + text.trim())
        }
      })
    })
    const bus = join(this.root, 'bus')
    this.m_dbus = spawn('/usr/bin/dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=unix:path=${bus}`], {
      stdio: 'ignore',
      detached: true,
    })
    for (let i = 0; i < 200 && !existsSync(bus); i++) await sleep(20)

    const hook = join(this.root, 'program.hook')
    const output = openSync(join(this.root, 'program.out'), 'a')
    this.m_program = spawn(testable_path(), [], {
      env: {
        HOME: this.home,
        XDG_RUNTIME_DIR: join(this.root, 'run'),
        DISPLAY: display,
        DBUS_SESSION_BUS_ADDRESS: `unix:path=${bus}`,
        NO_AT_BRIDGE: '1',
        PATH: '/usr/local/bin:/usr/bin:/bin',
        LANG: 'C.UTF-8',
        PULSE_SERVER: `unix:${join(this.root, 'no-pulse')}`,
        CORVELIN_TEST_HOOK: hook,
        ...extraEnv,
      },
      stdio: ['ignore', output, output],
      detached: true,
    })
    closeSync(output)
    const deadline = Date.now() + 30000
    for (;;) {
      try {
        this.m_socket = await new Promise<Socket>((resolve, reject) => {
          const socket = createConnection(hook)
          socket.once('connect', () => resolve(socket))
          socket.once('error', reject)
        })
        break
      } catch {
        if (this.m_program.exitCode !== null || Date.now() > deadline) throw new Error('the test hook did not come up:\n' + this.output())
        await sleep(50)
      }
    }
    this.m_socket.on('data', (chunk: Buffer) => {
      this.m_buffer += chunk.toString('utf8')
      let newline
      while ((newline = this.m_buffer.indexOf('\n')) >= 0) {
        const line = this.m_buffer.slice(0, newline)
        this.m_buffer = this.m_buffer.slice(newline + 1)
        this.m_waiting.shift()?.(line)
      }
    })
  }

  // Requests are answered in order, one line each.
  request(request: object): Promise<Record<string, unknown>> {
    return new Promise((resolve, reject) => {
      if (!this.m_socket) return reject(new Error('no test hook'))
      this.m_waiting.push((line) => resolve(JSON.parse(line)))
      this.m_socket.write(JSON.stringify(request) + '\n')
    })
  }

  // A native command called as the main window: resolves with its answer, rejects with its
  // rejection value.
  async invoke<T>(command: string, args: object = {}): Promise<T> {
    const reply = await this.request({ op: 'invoke', window: 'main', command, args: JSON.stringify(args) })
    if (!reply.ok) throw new Error('invoke failed: ' + JSON.stringify(reply))
    const value = JSON.parse(reply.value as string)
    if (reply.outcome === 'rejected') throw value
    return value as T
  }

  // The `invoke` the host wrappers take.
  invoker(): <T>(command: string, args?: object) => Promise<T> {
    return (command, args) => this.invoke(command, args)
  }

  // Runs an async function body in the main window's page; answers its JSON value.
  async eval<T = unknown>(script: string): Promise<T> {
    const reply = await this.request({ op: 'eval', window: 'main', script })
    if (!reply.ok) throw new Error('script failed: ' + JSON.stringify(reply))
    return JSON.parse(reply.value as string) as T
  }

  output(): string {
    try {
      return readFileSync(join(this.root, 'program.out'), 'utf8')
    } catch {
      return ''
    }
  }

  async stop(): Promise<void> {
    this.m_socket?.destroy()
    for (const child of [this.m_program, this.m_dbus, this.m_xvfb]) stop_group(child)
    await sleep(50)
    if (!process.env.CORVELIN_KEEP_SANDBOX) rmSync(this.root, { recursive: true, force: true })
  }
}

// In the settings screen: enters the chat-completion key and presses the local folder's
// "选择", which opens the native folder chooser (answer it with "answer_dialog").
export const KEY_AND_CHOOSE_LOCAL = (key: string) => `
  const input = document.querySelector('input[data-role=chat-completion-key]')
  input.value = ${JSON.stringify(key)}
  input.dispatchEvent(new Event('input'))
  input.dispatchEvent(new Event('change'))
  document.querySelector('[data-role=choose-local]').click()
  return true`
