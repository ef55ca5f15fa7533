// The WebDAV source against lighttpd, through the real program's native listing.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createPinia, setActivePinia } from 'pinia'
import { MemoryLogger } from '../../host/log'
import { native_webdav } from '../../host/webdav'
import { fresh_library } from '../../library-db/__tests__/fixtures'
import { AudioRepository } from '../../library-db'
import { ConfigKey, type WebdavDriveAuth } from '../../core/config'
import { Lighttpd } from '../../test-support/lighttpd'
import { program_available, Sandbox, type Program } from '../../test-support/program'
import { webdav_song_id } from '../ids'
import { run_library, ScrapeService } from '../scrape_service'
import { useSyncStore } from '../sync_store'
import { PickerListing, picker_rows, type PickerRow } from '../webdav/picker'
import { base_path, OUTSIDE_FOLDER, server_url, WebdavDriveApi } from '../webdav/webdav_drive_api'
import { WebdavScanner, WebdavScanText } from '../webdav/webdav_scanner'

const NAMES = ['歌', 'a b', '50%41', 'a#b', '%']
let program: Program
let server: Lighttpd
let root: string
let asked: string[]

beforeAll(async () => {
  if (!program_available()) throw new Error('build/corvelin_testable is missing: run scripts/build first')
  root = mkdtempSync(join(tmpdir(), 'corvelin-dav-'))
  for (const [folder, size] of [[join(root, 'dav'), 5], [root, 7]] as const) {
    for (const name of NAMES) {
      mkdirSync(join(folder, name), { recursive: true })
      writeFileSync(join(folder, name, `${name}.mp3`), 'x'.repeat(size))
    }
  }
  // lighttpd on Linux takes "\" as a name's own character.
  mkdirSync(join(root, 'dav', 'B\\S'))
  writeFileSync(join(root, 'dav', 'B\\S', 'AC\\DC - Thunder.mp3'), 'x'.repeat(9))
  ;[program, server] = await Promise.all([Sandbox.start_program(), Lighttpd.start(root, 'corvelin', 'secret')])
}, 60000)

afterAll(async () => {
  await server?.stop()
  await program?.sandbox.close()
  rmSync(root, { recursive: true, force: true })
})

beforeEach(async () => {
  await fresh_library('dav')
  setActivePinia(createPinia())
  asked = []
})

function webdav() {
  const invoke = program.invoker()
  return native_webdav(async <T>(command: string, args?: object) => {
    if (command === 'list_file_by_webdav') asked.push((args as { listFile: { path: string } }).listFile.path)
    return invoke<T>(command, args)
  })
}

const auth = (path: string): WebdavDriveAuth => ({
  name: '我的 WebDAV',
  protocol: 'http',
  addr: '127.0.0.1',
  port: server.port,
  username: 'corvelin',
  password: 'secret',
  path,
})

// The href a song's id is made of: decoded (escapes of reserved characters kept) below the base
// path, as the server wrote it without one.
const SONG_HREF: Record<string, Record<string, string>> = {
  dav: { 歌: '/歌/歌.mp3', 'a b': '/a b/a b.mp3', '50%41': '/50%41/50%41.mp3', 'a#b': '/a%23b/a%23b.mp3', '%': '/%/%.mp3' },
  '': {
    歌: '/%E6%AD%8C/%E6%AD%8C.mp3',
    'a b': '/a%20b/a%20b.mp3',
    '50%41': '/50%2541/50%2541.mp3',
    'a#b': '/a%23b/a%23b.mp3',
    '%': '/%25/%25.mp3',
  },
}

const RAW: Record<string, string> = { 歌: '%E6%AD%8C', 'a b': 'a%20b', '50%41': '50%2541', 'a#b': 'a%23b', '%': '%25' }

// What a scan of the stored connection needs: the guest's configuration, a log and a scrape
// service whose songs find no audio information, and the notices the user was shown.
function scan_parts(connection: WebdavDriveAuth) {
  const log = new MemoryLogger()
  const config = { config: { [ConfigKey.account]: { accountId: 'guest' }, [ConfigKey.webdavAuth]: connection } as Record<string, unknown> }
  const scrapeService = new ScrapeService({
    ...run_library(),
    audioInfoService: { info: () => Promise.reject(new Error('data not found')) },
    metadataService: {} as never,
    scrapeClient: {} as never,
    syncStore: useSyncStore(),
    configStore: config,
    log,
  })
  const notices: string[] = []
  return { log, config, scrapeService, notices, notify: (message: string) => void notices.push(message) }
}

// Typed with slashes around it, a base path names the same server folder.
describe.each(['dav', '', 'dav/', '/dav'])('WebDAV with base path %j', (typed) => {
  const base = base_path(typed)
  it('connects, lists the folders by name, and scans each by its raw path', async () => {
    const dav = webdav()
    const connection = auth(typed)
    expect(await dav.ping({ url: server_url(connection), username: 'corvelin', password: 'secret' })).toBe(true)
    expect(await dav.ping({ url: server_url(connection), username: 'corvelin', password: 'wrong' })).toBe(false)

    const api = new WebdavDriveApi(connection, { webdav: dav })
    const home = { path: '/', folderName: 'home', rawPath: '/' }
    const rows = picker_rows(home, null, await api.listFile('/'))
    const folders = rows.filter((row) => NAMES.includes(row.folderName))
    expect(folders.map((row) => row.folderName).sort()).toEqual([...NAMES].sort())
    // "." is the root itself; no other row stands for it.
    expect(rows.filter((row) => row.path === '/' || row.path === '')).toHaveLength(1)

    const { log, config, scrapeService, notify } = scan_parts(connection)
    asked = []
    const selection = folders.map((row) => ({ fileId: row.folderName, path: row.path, rawPath: row.rawPath }))
    await new WebdavScanner(selection, { webdav: dav, log, scrapeService, configStore: config, notify }).start()
    await scrapeService.queue.drained()

    expect(asked.sort()).toEqual(NAMES.map((name) => `/${RAW[name]}/`).sort())
    const songs = await new AudioRepository().queryAudios(1)
    const expected = NAMES.map((name) => ({
      id: webdav_song_id('guest', SONG_HREF[base][name]).id,
      fileName: name,
      fileExt: 'mp3',
      size: base === 'dav' ? 5 : 7,
    }))
    const found = songs.map(({ id, fileName, fileExt, size }) => ({ id, fileName, fileExt, size }))
    expect(found.sort((a, b) => a.fileName.localeCompare(b.fileName))).toEqual(
      expected.sort((a, b) => a.fileName.localeCompare(b.fileName)),
    )
    expect(log.messages().filter((m) => m.startsWith('从Webdav'))).toEqual([])
  }, 60000)
})

describe('a stored selection', () => {
  it('is listed by its decoded path when it has no raw one, with or without the final "/"', async () => {
    const dav = webdav()
    const api = new WebdavDriveApi(auth('dav'), { webdav: dav })
    for (const path of ['/a b/', '/a b', '/歌']) {
      const entries = await api.listFile(path)
      expect(entries.filter((e) => !e.isdir).map((e) => e.href)).toEqual([`${path.replace(/\/$/, '')}/${path.replace(/\//g, '')}.mp3`])
    }
  })
})

describe('names holding a backslash', () => {
  it('are listed, walked and stored: the folder "B\\S" and the song "AC\\DC - Thunder.mp3" in it', async () => {
    const dav = webdav()
    const connection = auth('dav')
    const { log, config, scrapeService, notify } = scan_parts(connection)
    let rows: PickerRow[] = []
    const home = { path: '/', folderName: 'home', rawPath: '/' }
    await new PickerListing(new WebdavDriveApi(connection, { webdav: dav }), log).list(home, null, (shown) => (rows = shown))
    const folder = rows.find((row) => row.folderName === 'B\\S')
    expect(folder).toEqual({ path: '/B\\S/', folderName: 'B\\S', rawPath: '/B%5CS/' })

    asked = []
    const selection = [{ fileId: folder!.folderName, path: folder!.path, rawPath: folder!.rawPath }]
    await new WebdavScanner(selection, { webdav: dav, log, scrapeService, configStore: config, notify }).start()
    await scrapeService.queue.drained()

    expect(asked).toEqual(['/B%5CS/'])
    const songs = await new AudioRepository().queryAudios(1)
    expect(songs.map(({ id, fileName, path, size }) => ({ id, fileName, path, size }))).toEqual([
      { id: webdav_song_id('guest', '/B\\S/AC\\DC - Thunder.mp3').id, fileName: 'AC\\DC - Thunder', path: '/B\\S/', size: 9 },
    ])
    expect(log.messages().filter((m) => m.startsWith(OUTSIDE_FOLDER))).toEqual([])
  }, 60000)
})

// A server that answers a PROPFIND of a path in `redirects` with a 301 to its Location, of a
// path in `listings` with its hrefs (one ending in "/" a folder, any other a file), and of any
// other path with that folder and a song in it, as a hostile or broken one might; it records
// the path of each request.
async function crafted_server(
  listings: Record<string, string[]>,
  redirects: Record<string, string> = {},
): Promise<{ server: Server; port: number; asked: string[] }> {
  const asked: string[] = []
  const when = new Date(0).toUTCString()
  const folder = (href: string) =>
    `<D:response><D:href>${href}</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>` +
    `<D:getlastmodified>${when}</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>`
  const file = (href: string) =>
    `<D:response><D:href>${href}</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>3</D:getcontentlength>` +
    `<D:getlastmodified>${when}</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>`
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://127.0.0.1').pathname
    asked.push(path)
    if (path in redirects) return void res.writeHead(301, { Location: redirects[path] }).end()
    const hrefs = listings[path] ?? [path, `${path}in.mp3`]
    const entries = hrefs.map((href) => (href.endsWith('/') ? folder(href) : file(href)))
    res.writeHead(207, { 'Content-Type': 'application/xml; charset=utf-8' })
    res.end(`<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">${entries.join('')}</D:multistatus>`)
  })
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done))
  return { server, port: (server.address() as AddressInfo).port, asked }
}

// A server whose folder /dav/a/ lists its parent among its entries.
const looping_server = () => crafted_server({ '/dav/': ['/dav/', '/dav/a/'], '/dav/a/': ['/dav/a/', '/dav/', '/dav/a/x.mp3'] })

describe('a folder that lists its parent', () => {
  it('is walked once: the scan ends, logs the cut and closes its group', async () => {
    const looping = await looping_server()
    try {
      const connection = { ...auth('dav'), port: looping.port }
      const { log, config, scrapeService, notify } = scan_parts(connection)
      await new WebdavScanner([{ fileId: 'home', path: '/', rawPath: '/' }], { webdav: webdav(), log, scrapeService, configStore: config, notify }).start()
      await scrapeService.queue.drained()
      expect(looping.asked).toEqual(['/dav/', '/dav/a/'])
      expect(log.messages()).toEqual(expect.arrayContaining(['跳过已扫描过的目录：/', 'WebDAV刮削任务添加完毕']))
      expect((await new AudioRepository().queryAudios(1)).map((s) => s.fileName)).toEqual(['x'])
      expect(useSyncStore().scrapeStatus.taskGroupCnt).toBe(0)
    } finally {
      await new Promise((done) => looping.server.close(done))
    }
  }, 60000)
})

describe('a listing whose hrefs point out of the chosen folder', () => {
  it('is walked only inside it: nothing outside is asked for or kept, each href left out is logged', async () => {
    const outside = [
      '/dav/m/../secret/',
      '/dav/m/a/../../etc/',
      '/dav/m/%2e%2e/%2e%2e/up2/',
      '/dav/m/../outside.mp3',
      'http://evil.invalid/dav/m/far.mp3',
      '//evil.invalid/dav/m/z/',
      '/dav/m/..%2F..%2Fetc/',
      '/dav/m/%2e%2e%2fetc2%2f/',
      '/dav/m/..%5C..%5Cwinetc/',
      '/dav/m/..%2Fescape-file.mp3',
    ]
    const climbing = await crafted_server({ '/dav/m/': ['/dav/m/', ...outside, '/dav/m/in.mp3'] })
    try {
      const connection = { ...auth('dav'), port: climbing.port }
      const { log, config, scrapeService, notify } = scan_parts(connection)
      await new WebdavScanner([{ fileId: 'm', path: '/m/', rawPath: '/m/' }], { webdav: webdav(), log, scrapeService, configStore: config, notify }).start()
      await scrapeService.queue.drained()
      expect(climbing.asked).toEqual(['/dav/m/'])
      expect((await new AudioRepository().queryAudios(1)).map((s) => s.id)).toEqual([webdav_song_id('guest', '/m/in.mp3').id])
      expect(log.messages().filter((m) => m.startsWith(OUTSIDE_FOLDER))).toHaveLength(outside.length)
    } finally {
      await new Promise((done) => climbing.server.close(done))
    }
  }, 60000)
})

describe('a chosen folder that redirects', () => {
  it('is followed to itself with a final "/", never out of it or to another server', async () => {
    const other = await crafted_server({})
    const redirecting = await crafted_server(
      {},
      { '/dav/s': '/dav/s/', '/dav/r/': '/dav/etc/', '/dav/o/': `http://127.0.0.1:${other.port}/dav/o/` },
    )
    try {
      const connection = { ...auth('dav'), port: redirecting.port }
      const { log, config, scrapeService, notify } = scan_parts(connection)
      const selection = ['/s', '/r/', '/o/'].map((path) => ({ fileId: path.replace(/\//g, ''), path, rawPath: path }))
      await new WebdavScanner(selection, { webdav: webdav(), log, scrapeService, configStore: config, notify }).start()
      await scrapeService.queue.drained()
      expect(redirecting.asked).toEqual(['/dav/s', '/dav/s/', '/dav/r/', '/dav/o/'])
      expect(other.asked).toEqual([])
      expect((await new AudioRepository().queryAudios(1)).map((s) => s.id)).toEqual([webdav_song_id('guest', '/s/in.mp3').id])
    } finally {
      await Promise.all([redirecting, other].map(({ server }) => new Promise((done) => server.close(done))))
    }
  }, 60000)
})

// A server that answers every PROPFIND with one folder of `count` files, written as fast as the
// connection takes it.
async function listing_server(count: number): Promise<Server> {
  const response = (i: number) =>
    `<D:response><D:href>/big/${i}.mp3</D:href><D:propstat><D:prop><D:resourcetype/>` +
    `<D:getcontentlength>1</D:getcontentlength><D:getlastmodified>Sat, 01 Mar 2025 10:00:00 GMT</D:getlastmodified>` +
    `</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>`
  const big = createServer((_, answer) => {
    answer.writeHead(207, { 'Content-Type': 'application/xml; charset=utf-8' })
    answer.write('<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">')
    let i = 0
    const more = () => {
      while (i < count) {
        let chunk = ''
        for (let n = 0; n < 1000 && i < count; n++) chunk += response(i++)
        if (!answer.write(chunk)) return void answer.once('drain', more)
      }
      answer.end('</D:multistatus>')
    }
    answer.on('error', () => {})
    more()
  })
  await new Promise<void>((resolve) => big.listen(0, '127.0.0.1', resolve))
  return big
}

function native_rss_kib(): number {
  const status = readFileSync(`/proc/${program.child.pid}/status`, 'utf8')
  return Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? NaN)
}

describe('a folder too large to list', () => {
  it('tells the user, and the native side stops reading it and hands its memory back', async () => {
    // 200,000 entries: some 60 MB of listing, past the native cap of 32 MiB.
    const big = await listing_server(200_000)
    try {
      const connection = { ...auth(''), port: (big.address() as AddressInfo).port, username: '', password: '' }
      const { log, config, scrapeService, notices, notify } = scan_parts(connection)
      const before = native_rss_kib()
      const selection = [{ fileId: 'big', path: '/big/', rawPath: '/big/' }]
      await new WebdavScanner(selection, { webdav: webdav(), log, scrapeService, configStore: config, notify }).start()
      await scrapeService.queue.drained()

      expect(notices).toEqual([WebdavScanText.listFailed('/big/')])
      expect(log.messages().find((m) => m.startsWith('从Webdav获取目录列表失败：'))).toContain('larger than 33554432 bytes')
      expect(await new AudioRepository().queryAudios(1)).toEqual([])
      // What the listing took is given back (the whole tree of such a listing took some 500 MiB).
      expect(native_rss_kib() - before).toBeLessThan(64 * 1024)
    } finally {
      big.closeAllConnections()
      await new Promise((resolve) => big.close(resolve))
    }
  }, 60000)
})
