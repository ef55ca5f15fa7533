// Builds the test page with Vite, serves it on 127.0.0.1 (every path is the page, as in
// history mode; "/sonrel" and "/auth" go to the stand-in back end) and opens it in headless
// Chromium.
import { build } from 'vite'
import vue from '@vitejs/plugin-vue'
import { createServer, request, type Server } from 'node:http'
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { extname, join, normalize } from 'node:path'
import type { AddressInfo } from 'node:net'
import type { BrowserContext, Page } from 'playwright-core'
import { launch_chromium } from '../../../test-support/chromium'

const here = new URL('.', import.meta.url).pathname

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
}

export interface ShellPage {
  page: Page
  origin: string
  close(): Promise<void>
}

// Built pages by the folder of their index.html.
const built = new Map<string, string>()

async function build_page(root: string): Promise<string> {
  const done = built.get(root)
  if (done) return done
  const out = mkdtempSync(join(tmpdir(), 'corvelin-shell-'))
  await build({
    configFile: false,
    logLevel: 'warn',
    root,
    base: '/',
    publicDir: join(here, '..', '..', '..', 'public'),
    plugins: [vue()],
    build: { outDir: out, emptyOutDir: true, minify: false },
  })
  built.set(root, out)
  return out
}

export function remove_build(): void {
  for (const out of built.values()) rmSync(out, { recursive: true, force: true })
  built.clear()
}

export interface HostSetup {
  fullscreen?: boolean
  // Device lists wait for the test to let them go (corvelinTest.host.audioDevices.releaseLists).
  holdDeviceLists?: boolean
}

export interface PageOptions {
  // The folder of the page's index.html (this folder's shell page by default).
  root?: string
  // Further path prefixes that go to the stand-in back end.
  forward?: string[]
  // Further endpoint addresses; "{origin}" stands for the page's own origin, "{host}" for its host.
  endpoints?: Record<string, string>
  // The stand-in host's state before the start.
  setup?: HostSetup
}

export async function open_shell_page(backendOrigin: string, path = '/', options: PageOptions = {}): Promise<ShellPage> {
  const out = await build_page(options.root ?? here)
  const setup = options.setup ?? {}
  const backend = new URL(backendOrigin)
  const forwarded = ['/sonrel/', '/auth/', ...(options.forward ?? [])]
  const server: Server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1')
    if (forwarded.some((prefix) => url.pathname.startsWith(prefix))) {
      const forward = request(
        { host: backend.hostname, port: backend.port, path: req.url, method: req.method, headers: req.headers },
        (answer) => {
          res.writeHead(answer.statusCode ?? 502, answer.headers)
          answer.pipe(res)
        },
      )
      req.pipe(forward)
      return
    }
    const file = normalize(join(out, url.pathname))
    const asset = file.startsWith(out) && existsSync(file) && statSync(file).isFile() ? file : join(out, 'index.html')
    res.writeHead(200, { 'content-type': TYPES[extname(asset)] ?? 'application/octet-stream' })
    res.end(readFileSync(asset))
  })
  server.listen(0, '127.0.0.1')
  await new Promise((resolve) => server.once('listening', resolve))
  const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`
  const profile = mkdtempSync(join(tmpdir(), 'corvelin-chromium-'))
  const context: BrowserContext = await launch_chromium(profile, { viewport: { width: 1000, height: 700 } })
  const page = context.pages()[0] ?? (await context.newPage())
  const extra = Object.fromEntries(
    Object.entries(options.endpoints ?? {}).map(([name, value]) => [
      name,
      value.replace('{origin}', origin).replace('{host}', new URL(origin).host),
    ]),
  )
  await page.addInitScript(
    ({ base, login, extra, setup }) => {
      ;(window as { corvelinEndpoints?: unknown }).corvelinEndpoints = { backendBase: base, loginPage: login, ...extra }
      ;(window as { corvelinHostSetup?: unknown }).corvelinHostSetup = setup
    },
    { base: `${origin}/sonrel`, login: `${origin}/auth/phone`, extra, setup },
  )
  await page.goto(origin + path)
  await page.waitForSelector('.layout')
  return {
    page,
    origin,
    close: async () => {
      await context.close()
      server.closeAllConnections()
      await new Promise((resolve) => server.close(resolve))
      rmSync(profile, { recursive: true, force: true })
    },
  }
}
