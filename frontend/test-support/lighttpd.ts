// A real WebDAV server for front-end tests: Debian's lighttpd with mod_webdav serving a folder
// read-only on 127.0.0.1 behind Basic authentication.
import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { createConnection, createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

export function lighttpd_available(): boolean {
  return existsSync('/usr/sbin/lighttpd') && existsSync('/usr/lib/lighttpd/mod_webdav.so')
}

function free_port(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer()
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address() as { port: number }
      server.close(() => resolve(port))
    })
  })
}

function accepts(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = createConnection(port, '127.0.0.1')
    socket.once('connect', () => {
      socket.destroy()
      resolve(true)
    })
    socket.once('error', () => resolve(false))
  })
}

export class Lighttpd {
  private constructor(
    private readonly m_child: ChildProcess,
    private readonly m_dir: string,
    readonly port: number,
  ) {}

  static async start(root: string, user: string, password: string): Promise<Lighttpd> {
    // The free port is only reserved until lighttpd binds it; a lost race is tried again.
    for (let attempt = 0; attempt < 5; attempt++) {
      const dir = mkdtempSync(join(tmpdir(), 'corvelin-lighttpd-'))
      const port = await free_port()
      writeFileSync(join(dir, 'users'), `${user}:${password}\n`)
      writeFileSync(
        join(dir, 'lighttpd.conf'),
        [
          `server.document-root = "${root}"`,
          'server.bind = "127.0.0.1"',
          `server.port = ${port}`,
          `server.errorlog = "${join(dir, 'error.log')}"`,
          'server.modules = ("mod_webdav", "mod_auth", "mod_authn_file")',
          'webdav.activate = "enable"',
          'webdav.is-readonly = "enable"',
          'auth.backend = "plain"',
          `auth.backend.plain.userfile = "${join(dir, 'users')}"`,
          'auth.require = ( "/" => ( "method" => "basic", "realm" => "corvelin", "require" => "valid-user" ) )',
          'mimetype.assign = ( ".mp3" => "audio/mpeg", ".flac" => "audio/flac" )',
          '',
        ].join('\n'),
      )
      const child = spawn('/usr/sbin/lighttpd', ['-D', '-f', join(dir, 'lighttpd.conf'), '-m', '/usr/lib/lighttpd'], {
        stdio: 'ignore',
      })
      const deadline = Date.now() + 10000
      while (Date.now() < deadline && child.exitCode === null) {
        if (await accepts(port)) return new Lighttpd(child, dir, port)
        await new Promise((r) => setTimeout(r, 20))
      }
      child.kill('SIGKILL')
      rmSync(dir, { recursive: true, force: true })
    }
    throw new Error('lighttpd did not start')
  }

  get baseUrl(): string {
    return `http://127.0.0.1:${this.port}`
  }

  async stop(): Promise<void> {
    this.m_child.kill('SIGTERM')
    await new Promise((r) => setTimeout(r, 50))
    if (this.m_child.exitCode === null) this.m_child.kill('SIGKILL')
    rmSync(this.m_dir, { recursive: true, force: true })
  }
}
