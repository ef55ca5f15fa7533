import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { MemoryLogger } from '../../host/log'
import { MemoryWebdav } from '../../host/webdav'
import { fresh_library } from '../../library-db/__tests__/fixtures'
import { AudioRepository } from '../../library-db'
import { ConfigKey, type WebdavDriveAuth } from '../../core/config'
import { webdav_song_id } from '../ids'
import { run_library, ScrapeService } from '../scrape_service'
import { useSyncStore } from '../sync_store'
import { PickerListing, picker_rows, type PickerRow } from '../webdav/picker'
import { decode_lenient, OUTSIDE_FOLDER, WebdavDriveApi, type WebdavSelectedFolder } from '../webdav/webdav_drive_api'
import { WebdavScanner, WebdavScanText } from '../webdav/webdav_scanner'
import type { WalkLimits } from '../scanner'

const auth = (path: string): WebdavDriveAuth => ({
  name: 'n',
  protocol: 'http',
  addr: '127.0.0.1',
  port: 8080,
  username: '',
  password: '',
  path,
})
const URL_OF = (path: string) => `http://127.0.0.1:8080/${path}`

describe('lenient decoding', () => {
  it.each([
    ['%E6%AD%8C', false, '歌'],
    ['50%2541', false, '50%41'],
    ['a%23b', true, 'a%23b'],
    ['a%23b', false, 'a#b'],
    ['%', false, '%'],
    ['100%', false, '100%'],
    ['%E6%AD', false, '%E6%AD'],
    ['a%20b%', false, 'a b%'],
  ])('%s (reserved kept: %s)', (text, keepReserved, expected) => {
    expect(decode_lenient(text, keepReserved)).toBe(expected)
  })
})

describe('listing entries', () => {
  // What lighttpd writes for a folder of each name, with the base path or without.
  it.each([
    ['dav', '/dav/%e6%ad%8c/', '/歌/', '/%e6%ad%8c/'],
    ['dav', '/dav/a%20b/', '/a b/', '/a%20b/'],
    ['dav', '/dav/50%2541/', '/50%41/', '/50%2541/'],
    ['dav', '/dav/a%23b/', '/a%23b/', '/a%23b/'],
    ['dav', '/dav/%25/', '/%/', '/%25/'],
    ['dav', 'http://127.0.0.1:8080/dav/x/', '/x/', '/x/'],
    ['', '/%e6%ad%8c/', '/%e6%ad%8c/', '/%e6%ad%8c/'],
    ['', '/50%2541/', '/50%2541/', '/50%2541/'],
    ['', '/%/', '/%/', '/%/'],
  ])('base %j, href %s', async (base, served, href, rawHref) => {
    const webdav = new MemoryWebdav()
    webdav.serve('/', [served])
    const [entry] = await new WebdavDriveApi(auth(base), { webdav }).listFile('/')
    expect(entry).toMatchObject({ href, rawHref, isdir: true })
  })

  it.each(['dav', 'dav/', '/dav', '//dav//'])('base %j is one folder in the URL and in hrefs', async (base) => {
    const webdav = new MemoryWebdav()
    webdav.serve('/', ['/dav/a%20b/'])
    const [entry] = await new WebdavDriveApi(auth(base), { webdav }).listFile('/')
    expect(entry).toMatchObject({ href: '/a b/', rawHref: '/a%20b/' })
    expect(webdav.calls[0].args).toMatchObject({ listFile: { auth: { url: URL_OF('dav') } } })
  })

  it('fails without a stored connection, and when the server does not answer in time', async () => {
    const webdav = new MemoryWebdav()
    await expect(new WebdavDriveApi(null, { webdav }).listFile('/')).rejects.toThrow('未配置WebDAV连接')
    webdav.delayMs = 300
    await expect(new WebdavDriveApi(auth('dav'), { webdav, timeLimitMs: 50 }).listFile('/')).rejects.toThrow('超时')
    expect(webdav.calls.at(-1)).toEqual({
      command: 'list_file_by_webdav',
      args: { listFile: { path: '/', auth: { url: URL_OF('dav'), username: '', password: '' } } },
    })
  })
})

// Hrefs a server may write in a listing of "/dav/m/" that point out of it.
const CLIMBING = [
  '/dav/m/../secret/',
  '/dav/m/a/../../etc/',
  '/dav/m/%2e%2e/%2e%2e/up2/',
  '/dav/m/..%2F..%2Fetc/',
  '/dav/m/%2e%2e%2fetc2%2f/',
  '/dav/m/..%5C..%5Cwinetc/',
  '/dav/m/x%5C../',
  'http://evil.invalid/dav/m/z/',
  '//evil.invalid/dav/m/z/',
  '/dav/m2/',
]

describe('the folder picker', () => {
  const home: PickerRow = { path: '/', folderName: 'home', rawPath: '/' }

  it('lists ".", "..", then the folders, never the shown folder itself', async () => {
    const webdav = new MemoryWebdav()
    webdav.serve('/50%2541/', ['/dav/50%2541/', '/dav/50%2541/sub/', { href: '/dav/50%2541/a.mp3', size: 3 }])
    const api = new WebdavDriveApi(auth('dav'), { webdav })
    const current = { path: '/50%41/', folderName: '50%41', rawPath: '/50%2541/' }
    const rows = picker_rows(current, home, await api.listFile('/50%2541/'))
    expect(rows).toEqual([
      { path: '/50%41/', folderName: '.', rawPath: '/50%2541/' },
      { path: '/', folderName: '..', rawPath: '/' },
      { path: '/50%41/sub/', folderName: 'sub', rawPath: '/50%2541/sub/' },
    ])
  })

  it('shows no folder outside the one shown, and logs each left out', async () => {
    const webdav = new MemoryWebdav()
    webdav.serve('/m/', ['/dav/m/', ...CLIMBING, '/dav/m/sub/', '/dav/m/B%5CS/'])
    const log = new MemoryLogger()
    const shown: string[][] = []
    const current = { path: '/m/', folderName: 'm', rawPath: '/m/' }
    await new PickerListing(new WebdavDriveApi(auth('dav'), { webdav }), log).list(current, null, (rows) => shown.push(rows.map((r) => r.folderName)))
    expect(shown.at(-1)).toEqual(['.', 'sub', 'B\\S'])
    expect(log.messages().filter((m) => m.startsWith(OUTSIDE_FOLDER))).toHaveLength(CLIMBING.length)
  })

  it('drops the answer of a folder no longer shown', async () => {
    const webdav = new MemoryWebdav()
    webdav.serve('/a/', ['/dav/a/', '/dav/a/from-a/'])
    webdav.serve('/b/', ['/dav/b/', '/dav/b/from-b/'])
    const slow = new WebdavDriveApi(auth('dav'), { webdav })
    let release: () => void = () => {}
    const gate = new Promise<void>((resolve) => (release = resolve))
    const api = {
      listFile: async (path: string) => {
        if (path === '/a/') await gate
        return slow.listFile(path)
      },
      folder_url: (path: string) => slow.folder_url(path),
    }
    const shown: string[][] = []
    const listing = new PickerListing(api, new MemoryLogger())
    const a = listing.list({ path: '/a/', folderName: 'a', rawPath: '/a/' }, home, (rows) => shown.push(rows.map((r) => r.folderName)))
    await listing.list({ path: '/b/', folderName: 'b', rawPath: '/b/' }, home, (rows) => shown.push(rows.map((r) => r.folderName)))
    release()
    await a
    expect(shown).toEqual([['.', '..'], ['.', '..'], ['.', '..', 'from-b']])
  })
})

describe('the WebDAV scanner', () => {
  let webdav: MemoryWebdav
  let log: MemoryLogger
  let notices: string[]
  const config = { config: { [ConfigKey.account]: { accountId: 'guest' }, [ConfigKey.webdavAuth]: auth('dav') } as Record<string, unknown> }

  beforeEach(async () => {
    await fresh_library('webdav')
    setActivePinia(createPinia())
    webdav = new MemoryWebdav()
    log = new MemoryLogger()
    notices = []
  })

  function scanner(folders: WebdavSelectedFolder[] | null, walkLimits?: WalkLimits, configStore = config) {
    const scrapeService = new ScrapeService({
      ...run_library(),
      audioInfoService: { info: async () => Promise.reject(new Error('data not found')) },
      metadataService: {} as never,
      scrapeClient: {} as never,
      syncStore: useSyncStore(),
      configStore: config,
      log,
      now: () => 5,
    })
    return { scrapeService, scanner: new WebdavScanner(folders, {
        webdav,
        log,
        scrapeService,
        configStore,
        now: () => 5,
        notify: (message) => notices.push(message),
        walkLimits,
      }),
    }
  }

  it('walks the chosen folders depth first, asks by raw paths and builds the songs', async () => {
    webdav.serve('/50%2541/', [
      '/dav/50%2541/',
      { href: '/dav/50%2541/Song.FLAC', size: 1234 },
      '/dav/50%2541/%e6%ad%8c/',
      { href: '/dav/50%2541/notes.txt', size: 1 },
      { href: '/dav/50%2541/mp3', size: 1 },
    ])
    webdav.serve('/50%2541/%e6%ad%8c/', ['/dav/50%2541/%e6%ad%8c', { href: '/dav/50%2541/%e6%ad%8c/a%23b.mp3', size: 7 }])
    const { scrapeService, scanner: run } = scanner([{ fileId: '50%41', path: '/50%41/', rawPath: '/50%2541/' }])
    await run.start()
    await scrapeService.queue.drained()
    const asked = webdav.calls.map((c) => (c.args as { listFile: { path: string } }).listFile.path)
    expect(asked).toEqual(['/50%2541/', '/50%2541/%e6%ad%8c/'])
    const songs = await new AudioRepository().queryAudios(1)
    const byName = Object.fromEntries(songs.map((s) => [s.fileName, s]))
    expect(Object.keys(byName).sort()).toEqual(['Song', 'a#b'])
    expect(byName.Song).toMatchObject({
      id: webdav_song_id('guest', '/50%41/Song.FLAC').id,
      fileId: webdav_song_id('guest', '/50%41/Song.FLAC').fileId,
      path: '/50%41/',
      size: 1234,
      fileExt: 'FLAC',
      audioFrom: 'WEBDAV_DRIVE',
      tags: ['webdav'],
      uid: 'guest',
    })
    expect(byName['a#b']).toMatchObject({ id: webdav_song_id('guest', '/50%41/歌/a%23b.mp3').id, path: '/50%41/歌/' })
    expect(log.messages()).toEqual(expect.arrayContaining(['开始刮削webdav', 'WebDAV刮削任务添加完毕']))
  })

  // The chosen folder "/m/" of a server without a base path lists its own entry and one more;
  // each folder named is served (under the href as written and as resolved) with a song in it.
  it.each([
    ...[
      '/m/../secret/',
      '/m/a/../../etc/',
      '/m/%2e%2e/%2e%2e/up2/',
      '/m/../outside.mp3',
      'http://evil.invalid/m/far.mp3',
      '//evil.invalid/m/z/',
      '/m2/x.mp3',
      // Segments that are a climb once decoded: the next listing would send them raw.
      '/m/..%2F..%2Fetc/',
      '/m/..%2f..%2fetc/',
      '/m/%2e%2e%2fetc2%2f/',
      '/m/..%5C..%5Cwinetc/',
      '/m/..%5cwinetc/',
      // A climb for a server that takes "\" as a separator, at either end or inside.
      '/m/x%5C../',
      '/m/x%5C..%5C..%5Cetc/',
      '/m/..%5Cx.mp3',
      '/m/a%5C.%5Cb.mp3',
      '/m/sub/..%2F..%2Fetc/',
      '/m/..%2Fescape-file.mp3',
    ].map((href) => ({ href, asked: [], stored: [], outside: true })),
    { href: '/m/song.mp3', asked: [], stored: ['/m/song.mp3'], outside: false },
    { href: '/m/a%20b.mp3', asked: [], stored: ['/m/a%20b.mp3'], outside: false },
    { href: '/m/a..b.mp3', asked: [], stored: ['/m/a..b.mp3'], outside: false },
    { href: '/m/50%2541.mp3', asked: [], stored: ['/m/50%2541.mp3'], outside: false },
    { href: '/m/%252F..%255C.mp3', asked: [], stored: ['/m/%252F..%255C.mp3'], outside: false },
    // A "\" in a name, with no dot segment between backslashes, is the name's own.
    { href: '/m/AC%5CDC%20-%20Thunder.mp3', asked: [], stored: ['/m/AC%5CDC%20-%20Thunder.mp3'], outside: false },
    { href: '/m/B%5CS/', asked: ['/m/B%5CS/'], stored: ['/m/B%5CS/in.mp3'], outside: false },
    { href: '/m/a..%5C...b%5C.mp3', asked: [], stored: ['/m/a..%5C...b%5C.mp3'], outside: false },
    { href: '/m/..a/', asked: ['/m/..a/'], stored: ['/m/..a/in.mp3'], outside: false },
    // "%2e" is a dot segment when the href is resolved: this names /m/b.mp3.
    { href: '/m/%2e/b.mp3', asked: [], stored: ['/m/%2e/b.mp3'], outside: false },
    { href: '/m/sub/', asked: ['/m/sub/'], stored: ['/m/sub/in.mp3'], outside: false },
    { href: 'http://127.0.0.1:8080/m/abs.mp3', asked: [], stored: ['/m/abs.mp3'], outside: false },
    { href: 'rel/', asked: ['/m/rel/'], stored: ['/m/rel/in.mp3'], outside: false },
  ])('$href: listed $asked, stored $stored', async ({ href, asked, stored, outside }) => {
    const config_of = { config: { ...config.config, [ConfigKey.webdavAuth]: auth('') } }
    webdav.serve('/m/', ['/m', href])
    const target = new URL(href, URL_OF('m/'))
    if (!href.endsWith('.mp3')) for (const key of [href, target.pathname]) webdav.serve(key, [target.pathname, `${target.pathname.replace(/\/?$/, '/')}in.mp3`])
    const { scrapeService, scanner: run } = scanner([{ fileId: 'm', path: '/m/', rawPath: '/m/' }], undefined, config_of)
    await run.start()
    await scrapeService.queue.drained()
    expect(webdav.calls.map((c) => (c.args as { listFile: { path: string } }).listFile.path)).toEqual(['/m/', ...asked])
    const songs = await new AudioRepository().queryAudios(1)
    expect(songs.map((s) => s.id).sort()).toEqual(stored.map((path) => webdav_song_id('guest', path).id).sort())
    expect(log.messages().filter((m) => m.startsWith(OUTSIDE_FOLDER))).toHaveLength(outside ? 1 : 0)
  })

  it('a selection stored without raw paths still skips the listed folder itself', async () => {
    webdav.serve('/歌/', ['/dav/%e6%ad%8c/', { href: '/dav/%e6%ad%8c/x.mp3', size: 1 }])
    webdav.serve('/%e6%ad%8c/', ['/dav/%e6%ad%8c/', { href: '/dav/%e6%ad%8c/x.mp3', size: 1 }])
    const { scrapeService, scanner: run } = scanner([{ fileId: '歌', path: '/歌/' }])
    await run.start()
    await scrapeService.queue.drained()
    expect(webdav.calls).toHaveLength(1)
    expect(await new AudioRepository().queryAudios(1)).toHaveLength(1)
  })

  it.each([
    {
      what: 'a folder that lists its parent',
      served: { '/': ['/dav/', '/dav/a/'], '/a/': ['/dav/a/', '/dav/', { href: '/dav/a/x.mp3', size: 1 }] },
      limits: undefined,
      asked: ['/', '/a/'],
      cut: '跳过已扫描过的目录：/',
    },
    {
      what: 'folders deeper than the bound',
      served: { '/': ['/dav/', '/dav/a/'], '/a/': ['/dav/a/', '/dav/a/b/', { href: '/dav/a/x.mp3', size: 1 }] },
      limits: { depth: 0, pages: 10 },
      asked: ['/'],
      cut: '目录层级超过上限，跳过：/a/',
    },
    {
      what: 'more listings than one walk may make',
      served: { '/': ['/dav/', '/dav/a/', '/dav/b/'], '/a/': ['/dav/a/', { href: '/dav/a/x.mp3', size: 1 }] },
      limits: { depth: 32, pages: 2 },
      asked: ['/', '/a/'],
      cut: '目录列表请求数超过上限，停止扫描：2',
    },
  ])('$what: the walk is cut, logged, and the scan ends', async ({ served, limits, asked, cut }) => {
    for (const [path, hrefs] of Object.entries(served)) webdav.serve(path, hrefs)
    const { scrapeService, scanner: run } = scanner([{ fileId: 'home', path: '/', rawPath: '/' }], limits)
    await run.start()
    await scrapeService.queue.drained()
    expect(webdav.calls.map((c) => (c.args as { listFile: { path: string } }).listFile.path)).toEqual(asked)
    expect(log.messages()).toContain(cut)
    expect(log.messages()).toContain('WebDAV刮削任务添加完毕')
    expect(useSyncStore().scrapeStatus.taskGroupCnt).toBe(0)
  })

  it.each([
    ['no list', null, ['开始刮削webdav', '未选择任务webdav文件'], 0, []],
    ['an empty list', [], ['开始刮削webdav', '未选择任务webdav文件'], 0, []],
    [
      'a failing call',
      [{ fileId: 'x', path: '/x/' }],
      ['开始刮削webdav', '从Webdav获取目录列表失败："boom"', 'WebDAV刮削任务添加完毕'],
      1,
      [WebdavScanText.listFailed('/x/')],
    ],
  ])('%s: logged, the user told of a failed listing, and every opened group closes', async (_, folders, lines, groups, shown) => {
    webdav.failure = 'boom'
    let opened = 0
    useSyncStore().$onAction(({ name }) => void (name === 'taskGroupCntIncrement' && opened++))
    const { scrapeService, scanner: run } = scanner(folders)
    await run.start()
    await scrapeService.queue.drained()
    expect(opened).toBe(groups)
    expect(log.messages()).toEqual(lines)
    expect(notices).toEqual(shown)
    expect(WebdavScanText.listFailed('/x/')).toBe('获取WebDAV目录列表失败：/x/')
    expect(useSyncStore().scrapeStatus.taskGroupCnt).toBe(0)
    expect(useSyncStore().syncStatus).toBe(false)
  })
})
