import { describe, expect, it } from 'vitest'
import { createServer, type IncomingHttpHeaders } from 'node:http'
import type { AddressInfo } from 'node:net'
import { MemoryFileSystem } from '../../host/fs'
import { FetchHttpClient } from '../../host/http'
import { MemoryLogger } from '../../host/log'
import { song } from '../../library-db/__tests__/fixtures'
import type { AudioRecord } from '../../library-db/records'
import { active_line, LrcText, lrcFormat, MAX_LYRIC_LINES, MAX_TAGS_PER_LINE } from '../lyrics/lrc'
import { BAIDU_LYRIC_HEADERS, forget_lyric, LyricLoader } from '../lyrics/loader'
import { css_url } from '../../kit/background'
import { load_overlay, visible_rows } from '../lyrics/overlay'
import { StandInDrives } from './rig'

const lines = (text: string) => lrcFormat(text).map((l) => [l.start, l.text])

describe('lrcFormat', () => {
  it.each([
    ['[00:12.34]Hello', [[12340, 'Hello']]],
    ['[00:12.345]Hello', [[12345, 'Hello']]],
    ['[01:02.03][01:30.50]Refrain', [[62030, 'Refrain'], [90500, 'Refrain']]],
    ['[ar:周杰伦]\n[ti:晴天]\n[al:叶惠美]\n[offset:500]', []],
    ['[00:10.00]', []],
    ['[0:12.34]x\n[00:12]x\n[00:12:34]x\n[00:12.3]x\n[00:12.3456]x', []],
    ['Hello [00:05.00] world', [[5000, 'Hello  world']]],
    ['[00:02.00]b\r\n[00:01.00]a\r\n', [[1000, 'a'], [2000, 'b']]],
    ['plain text line\n\n   \n[00:01.00]  spaced  ', [[1000, 'spaced']]],
    ['[00:75.00]late', [[75000, 'late']]],
  ])('%j', (text, expected) => {
    expect(lines(text)).toEqual(expected)
  })

  it('ends each line at the next one, the last after 60 s; equal times give a zero duration', () => {
    const parsed = lrcFormat('[00:01.00]a\n[00:01.00]b\n[00:03.00]c')
    expect(parsed.map((l) => [l.text, l.start, l.end, l.duration])).toEqual([
      ['a', 1000, 1000, 0],
      ['b', 1000, 3000, 2000],
      ['c', 3000, 63000, 60000],
    ])
  })

  const tags = (count: number) => Array.from({ length: count }, (_, i) => `[${String(Math.floor(i / 6000) % 100).padStart(2, '0')}:${String(Math.floor(i / 100) % 60).padStart(2, '0')}.${String(i % 100).padStart(2, '0')}]`).join('')
  const numbered = (count: number) => Array.from({ length: count }, (_, i) => `[00:00.00]line ${i}`).join('\n')

  it.each([
    ['a 2 MB line of 200,000 tags', `${tags(200_000)}x`, MAX_TAGS_PER_LINE, ['x', 'x'], [LrcText.tagsCut + MAX_TAGS_PER_LINE]],
    ['a line at the tag cap', `${tags(MAX_TAGS_PER_LINE)}x`, MAX_TAGS_PER_LINE, ['x', 'x'], []],
    ['lines past the line cap', numbered(MAX_LYRIC_LINES + 200_000), MAX_LYRIC_LINES, ['line 0', `line ${MAX_LYRIC_LINES - 1}`], [LrcText.linesCut + MAX_LYRIC_LINES]],
    ['a line whose tags pass the line cap', `${numbered(MAX_LYRIC_LINES - 1)}\n${tags(2)}last`, MAX_LYRIC_LINES, ['line 0', 'last'], [LrcText.linesCut + MAX_LYRIC_LINES]],
    ['lines at the line cap', numbered(MAX_LYRIC_LINES), MAX_LYRIC_LINES, ['line 0', `line ${MAX_LYRIC_LINES - 1}`], []],
  ])('%s: the first lines are kept, the cut is logged', (_name, text, count, [first, last], logged) => {
    const log = new MemoryLogger()
    const parsed = lrcFormat(text, log)
    expect([parsed.length, parsed[0].text, parsed.at(-1)!.text]).toEqual([count, first, last])
    expect(log.messages()).toEqual(logged)
  })

  it.each([
    [12340, 0],
    [62030, 0],
    [62031, 1],
    [90500, 1],
    [90501, 2],
    [100, -1],
  ])('at %i ms the active line is %i', (position, expected) => {
    const parsed = lrcFormat('[00:12.34]a\n[01:02.03]b\n[01:30.50]c')
    expect(active_line(parsed, position)).toBe(expected)
  })
})

it.each([
  [0, 0, 0, 0],
  [3, 1, 0, 3],
  [10, 0, 0, 3],
  [10, 5, 3, 8],
  [10, 9, 7, 10],
  [10, 50, 7, 10],
  [10, -1, 0, 3],
])('of %i lines with line %i active, two rows around, the overlay draws rows %i up to %i', (count, active, first, end) => {
  expect(visible_rows(count, active, 2)).toEqual({ first, end })
})

it('a background address is quoted and escaped', () => {
  expect(css_url('asset://localhost/a.png')).toBe('url("asset://localhost/a.png")')
  expect(css_url('x") ; background: red; ("')).toBe('url("x\\") ; background: red; (\\"")')
  expect(css_url('a\\b\nc')).toBe('url("a\\\\b\\a c")')
})

// GBK for "晴天": C7 E7 CC EC.
const GBK_LYRIC = Uint8Array.from([0x5b, 0x30, 0x30, 0x3a, 0x30, 0x31, 0x2e, 0x30, 0x30, 0x5d, 0xc7, 0xe7, 0xcc, 0xec])
const LYRIC_CACHE = '/data/corvelin/caches/lyrics'

async function serve(body: Uint8Array, status = 200) {
  const seen: IncomingHttpHeaders[] = []
  const server = createServer((req, res) => {
    seen.push(req.headers)
    res.writeHead(status)
    res.end(body)
  })
  server.listen(0, '127.0.0.1')
  await new Promise((resolve) => server.once('listening', resolve))
  const url = `http://127.0.0.1:${(server.address() as AddressInfo).port}/lyric`
  return { url, seen, close: () => new Promise((resolve) => server.close(resolve)) }
}

function loader(catalogue: (id: string) => Promise<string> = async () => '') {
  const fs = new MemoryFileSystem()
  const log = new MemoryLogger()
  const drives = new StandInDrives()
  const http = new FetchHttpClient()
  const asked: string[] = []
  const lyric = new LyricLoader({
    fs,
    http,
    log,
    drives: () => drives,
    catalogueLyric: (id) => {
      asked.push(id)
      return catalogue(id)
    },
  })
  return { fs, log, drives, http, lyric, asked }
}

const local = (fields: Partial<AudioRecord> = {}) =>
  song('l', { audioFrom: 'LOCAL_FILE_SYSTEM', path: '/music', fileName: '晴天', fileId: 'l1', ...fields })

describe('loadingLyric', () => {
  it.each<[string, (t: ReturnType<typeof loader>, text: string) => void]>([
    ['the cache', (t, text) => t.fs.texts.set(`${LYRIC_CACHE}/l1`, text)],
    ['a local .lrc', (t, text) => t.fs.texts.set('/music/晴天.lrc', text)],
    ['the catalogue', () => {}],
  ])('a lyric from %s goes through the capped parser, its cut logged', async (_name, place) => {
    const text = `${'[00:01.00]'.repeat(MAX_TAGS_PER_LINE + 1)}副歌`
    const t = loader(async () => text)
    place(t, text)
    const parsed = await t.lyric.loadingLyric(local({ hasMetadata: true, extId: '0039MYZf2dVwMR' }))
    expect(parsed).toHaveLength(MAX_TAGS_PER_LINE)
    expect(t.log.messages()).toContain(LrcText.tagsCut + MAX_TAGS_PER_LINE)
  })

  it('reads a local .lrc beside the song, caches it, and reads the cache the next time', async () => {
    const t = loader()
    t.fs.texts.set('/music/晴天.lrc', '[00:01.00]故事的小黄花')
    expect((await t.lyric.loadingLyric(local())).map((l) => l.text)).toEqual(['故事的小黄花'])
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(t.fs.texts.get(`${LYRIC_CACHE}/l1`)).toBe('[00:01.00]故事的小黄花')
    t.fs.texts.delete('/music/晴天.lrc')
    expect(await t.lyric.loadingLyric(local())).toHaveLength(1)
  })

  it('a local GBK file is read as UTF-8 with replacement characters', async () => {
    const t = loader()
    t.fs.contents.set('/music/晴天.lrc', GBK_LYRIC)
    const [line] = await t.lyric.loadingLyric(local())
    expect(line.text).toContain('\uFFFD')
  })

  it.each([
    [false, []],
    [true, ['0039MYZf2dVwMR']],
  ])('with no lyric file and hasMetadata %s the catalogue is asked %j', async (hasMetadata, asked) => {
    const t = loader(async () => '[00:02.00]从前从前')
    const found = t.lyric.loadingLyric(local({ hasMetadata, extId: '0039MYZf2dVwMR' }))
    if (hasMetadata) expect((await found).map((l) => l.text)).toEqual(['从前从前'])
    else await expect(found).rejects.toBeUndefined()
    expect(t.asked).toEqual(asked)
    expect(t.log.messages()[0]).toMatch(/^e:no such file/)
  })

  it('an empty catalogue answer is not cached, so a later answer still arrives', async () => {
    let answer = ''
    const t = loader(async () => answer)
    await expect(t.lyric.loadingLyric(local({ hasMetadata: true, extId: 'm1' }))).rejects.toBeUndefined()
    expect(t.fs.texts.has(`${LYRIC_CACHE}/l1`)).toBe(false)
    answer = '[00:01.00]later'
    expect(await t.lyric.loadingLyric(local({ hasMetadata: true, extId: 'm1' }))).toHaveLength(1)
  })

  it('a forgotten lyric is fetched again, under the catalogue id the song names now', async () => {
    const t = loader(async (id) => `[00:01.00]${id}`)
    await t.lyric.loadingLyric(local({ hasMetadata: true, extId: 'old' }))
    await new Promise((resolve) => setTimeout(resolve, 0))
    await forget_lyric(t.fs, 'l1')
    expect((await t.lyric.loadingLyric(local({ hasMetadata: true, extId: 'new' }))).map((l) => l.text)).toEqual(['new'])
    expect(t.asked).toEqual(['old', 'new'])
  })

  it('refuses a file id that would leave the lyric cache', async () => {
    const t = loader()
    await expect(t.lyric.loadingLyric(local({ fileId: '../x' }))).rejects.toThrow('无效的文件 id')
    expect(t.fs.folders.size).toBe(0)
  })

  it('decodes a GBK file on Aliyun Drive and caches it as text', async () => {
    const server = await serve(GBK_LYRIC)
    try {
      const t = loader()
      const paths: string[] = []
      t.drives.aliyunApi.getByPath = async (path) => {
        paths.push(path)
        return { file_id: 'lrc1' }
      }
      t.drives.links.set('lrc1', server.url)
      const audio = song('a', { audioFrom: 'ALIYUN_DRIVE', path: '/歌', fileName: '晴天', fileId: 'a1', driveId: 'd1' })
      expect((await t.lyric.loadingLyric(audio)).map((l) => l.text)).toEqual(['晴天'])
      expect(paths).toEqual(['/歌/晴天.lrc'])
      expect(t.log.lines.filter((l) => l.level === 'warn').map((l) => l.message)[0]).toMatch(/^使用 utf-8 解码歌词失败: /)
      await new Promise((resolve) => setTimeout(resolve, 0))
      expect(t.fs.texts.get(`${LYRIC_CACHE}/a1`)).toBe('[00:01.00]晴天')
    } finally {
      await server.close()
    }
  })

  it('downloads a Baidu lyric with the browser headers, and falls to the catalogue when the folder has none', async () => {
    const server = await serve(new TextEncoder().encode('[00:01.00]百度'))
    try {
      const t = loader(async () => '[00:01.00]曲库')
      const entries = [{ fs_id: '77', server_filename: '晴天.lrc', path: '/歌/晴天.lrc', isdir: 0 }]
      t.drives.baiduApi.search = async () => entries
      t.drives.links.set('77', server.url)
      const audio = song('b', { audioFrom: 'BAIDU_DRIVE', path: '/歌', fileName: '晴天', fileId: 5, hasMetadata: true, extId: 'm' })
      expect((await t.lyric.loadingLyric(audio)).map((l) => l.text)).toEqual(['百度'])
      const headers = server.seen[0]
      expect([headers['user-agent'], headers.referer, headers.accept]).toEqual(BAIDU_LYRIC_HEADERS.map(([, v]) => v))

      entries[0].server_filename = '别的.lrc'
      const other = { ...audio, fileId: 6 }
      expect((await t.lyric.loadingLyric(other)).map((l) => l.text)).toEqual(['曲库'])
      expect(t.log.messages()).toContain('e:未找到歌词文件')
    } finally {
      await server.close()
    }
  })

  it('a refused Baidu download is logged with its status', async () => {
    const server = await serve(new Uint8Array(), 403)
    try {
      const t = loader()
      t.drives.baiduApi.search = async () => [{ fs_id: '1', server_filename: '晴天.lrc', path: '', isdir: 0 }]
      t.drives.links.set('1', server.url)
      const audio = song('b', { audioFrom: 'BAIDU_DRIVE', path: '/歌', fileName: '晴天', fileId: 5 })
      await expect(t.lyric.loadingLyric(audio)).rejects.toBeUndefined()
      expect(t.log.messages()).toContain('下载歌词失败，status=403')
    } finally {
      await server.close()
    }
  })
})

describe('what the overlay shows', () => {
  it('drops a late lyric of a song that no longer plays, and keeps loading without a cover', async () => {
    let playing = 'a'
    let releaseA!: () => void
    const shown: Array<[string, unknown]> = []
    const deps = {
      cover: async (key: string) => (key === 'broken' ? Promise.reject(new Error('no cover')) : `asset://${key}`),
      lyric: async (audio: AudioRecord) => {
        if (audio.id === 'a') await new Promise<void>((resolve) => (releaseA = resolve))
        return lrcFormat(`[00:01.00]${audio.id}`)
      },
      defaultCover: '/default.png',
      playingId: () => playing,
    }
    const show = (id: string) => (step: { background?: string; lines?: unknown[] }) =>
      shown.push([id, step.background ?? (step.lines as Array<{ text: string }>).map((l) => l.text)])
    const first = load_overlay(song('a', { albumImg: 'ka' }), deps, show('a'))
    await new Promise((resolve) => setTimeout(resolve, 0))
    playing = 'b'
    await load_overlay(song('b', { albumImg: 'broken' }), deps, show('b'))
    releaseA()
    await first
    expect(shown).toEqual([
      ['a', 'asset://ka'],
      ['b', '/default.png'],
      ['b', ['b']],
    ])
  })
})
