import { describe, expect, it } from 'vitest'
import { MemoryFileSystem } from '../../host/fs'
import type { HttpClient, HttpResponse } from '../../host/http'
import { CoverCache, is_safe_cover_key, MemoryCoverIndex } from '../covers/cover_cache'

const ROOT = '/data/corvelin'
const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 1, 2, 3])

function setup(answer: HttpResponse = { status: 200, body: PNG }) {
  const fs = new MemoryFileSystem(ROOT)
  const index = new MemoryCoverIndex()
  const asked: string[] = []
  const downloads: string[] = []
  const http: HttpClient = {
    async getBytes(url) {
      downloads.push(url)
      return answer
    },
  }
  const cache = new CoverCache({
    index,
    fs,
    http,
    objectUrl: async (key) => {
      asked.push(key)
      return `http://127.0.0.1:1/${key}`
    },
    fileUrl: (path) => `file:${path}`,
  })
  return { fs, index, cache, asked, downloads }
}

describe('cover cache', () => {
  it('downloads a key once, keeps it below caches and shows it from there afterwards', async () => {
    const { fs, index, cache, asked, downloads } = setup()
    const shown: (string | null)[] = []
    const path = `${ROOT}/caches/images/a/b.png`
    expect(await cache.load('images/a/b.png', (url) => shown.push(url))).toBe(`file:${path}`)
    expect(shown).toEqual([null])
    expect(fs.contents.get(path)).toEqual(PNG)
    expect(fs.folders.has(`${ROOT}/caches/images/a`)).toBe(true)
    expect(index.entries.get('images/a/b.png')).toBe(path)

    expect(await cache.load('images/a/b.png')).toBe(`file:${path}`)
    expect([asked.length, downloads.length]).toEqual([1, 1])

    // The file went away by hand: the stale entry goes, the cover comes again.
    await fs.remove(path)
    expect(await cache.load('images/a/b.png')).toBe(`file:${path}`)
    expect([asked.length, downloads.length]).toEqual([2, 2])
    expect(fs.contents.get(path)).toEqual(PNG)
  })

  it.each([
    ['a download', { status: 200, body: PNG }, 'file:/data/corvelin/caches/images/same.png'],
    ['a refusal', { status: 404, body: new Uint8Array() }, null],
  ])('covers of one key shown at once share one load, each told of the default cover, until %s ends it', async (_, answer, url) => {
    const { fs, index } = setup()
    const asked: string[] = []
    let release = () => {}
    const held = new Promise<void>((resolve) => (release = resolve))
    const cache = new CoverCache({
      index,
      fs,
      http: { getBytes: async () => answer },
      objectUrl: async (key) => {
        asked.push(key)
        await held
        return `http://127.0.0.1:1/${key}`
      },
      fileUrl: (path) => `file:${path}`,
    })
    const shown: (string | null)[][] = [[], [], []]
    const first = cache.load('images/same.png', (url) => shown[0].push(url))
    const second = cache.load('images/same.png', (url) => shown[1].push(url))
    await expect.poll(() => asked.length).toBe(1)
    // One that comes after the default cover's turn is told of it at once.
    const third = cache.load('images/same.png', (url) => shown[2].push(url))
    release()
    expect(await Promise.all([first, second, third])).toEqual([url, url, url])
    expect(shown).toEqual([[null], [null], [null]])
    expect(asked.length).toBe(1)
    // Ended: the next showing loads again (from the file, or asking again after the refusal).
    await cache.load('images/same.png')
    expect(asked.length).toBe(url ? 1 : 2)
  })

  it.each([
    ['an error page', { status: 404, body: new TextEncoder().encode('<h1>not found</h1>') }],
    ['an empty body', { status: 200, body: new Uint8Array() }],
    ['a server error', { status: 500, body: PNG }],
  ])('keeps nothing for %s and asks again next time', async (_, answer) => {
    const { fs, index, cache, asked } = setup(answer)
    expect(await cache.load('images/x.png')).toBeNull()
    expect(await cache.load('images/x.png')).toBeNull()
    expect(asked).toEqual(['images/x.png', 'images/x.png'])
    expect(fs.contents.size).toBe(0)
    expect(index.entries.size).toBe(0)
  })

  it.each([
    [undefined],
    [''],
    ['../outside.png'],
    ['images/../../outside.png'],
    ['/etc/passwd'],
    ['C:/covers/a.png'],
    ['audios/123.flac'],
    ['./lyrics/1.lrc'],
    ['lyrics/1.lrc'],
    ['images\\..\\..\\x.png'],
  ])('never asks or writes for the key %j', async (key) => {
    const { fs, cache, asked, downloads } = setup()
    expect(await cache.load(key as string | undefined)).toBeNull()
    expect([asked, downloads, fs.contents.size]).toEqual([[], [], 0])
  })

  it('accepts plain keys with folders', () => {
    expect(['images/default_cover.png', 'a/b/c.jpg', 'audiosx/1.png', 'covers/audios/1.png'].every(is_safe_cover_key)).toBe(true)
  })

  it('shows the default cover when the back end refuses', async () => {
    const { fs } = setup()
    const refusing = new CoverCache({
      index: new MemoryCoverIndex(),
      fs,
      http: { getBytes: async () => ({ status: 200, body: PNG }) },
      objectUrl: async () => Promise.reject('no such object'),
    })
    expect(await refusing.load('images/y.png')).toBeNull()
    expect(fs.contents.size).toBe(0)
  })
})
