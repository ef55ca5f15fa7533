import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { MemoryLogger } from '../../host/log'
import { CatalogueError, ScrapeClient } from '../metadata/scrape_client'
import { similarity, SimilarityBase } from '../metadata/similarity'
import { OutsideWorld, search_answer, type CatalogueSong } from './outside_world'

const song = (mid: string, name: string, singers = [{ mid: `s-${mid}`, name: '歌手' }]): CatalogueSong => ({
  mid,
  name,
  interval: 200,
  index_album: 1,
  time_public: '2020-01-01',
  album: { mid: `al-${mid}`, name: '专辑' },
  singer: singers,
})

describe('similarity', () => {
  it.each([
    ['two empty texts', '', '', 1],
    ['an empty and a non-empty text', '', 'abc', 0],
    ['case', 'Hello', 'hello', 1],
    ['traditional against simplified', '愛情', '爱情', 1],
    ['a Hong Kong variant', '裏面', '里面', 1],
    ['a compatibility ideograph', '\uF900', '豈', 1],
    ['one letter off in four: the 0.75 edge', 'abcd', 'abcx', 0.75],
    ['one letter off in three', 'abc', 'abx', 1 - 1 / 3],
    ['a character outside the BMP counts two units', '𝄞a', '𝄞b', 1 - 1 / 3],
  ])('%s', (_, a, b, expected) => {
    expect(similarity(a, b)).toBeCloseTo(expected, 10)
    expect(new SimilarityBase().normalizedSimilarity(b, a)).toBeCloseTo(expected, 10)
  })
})

describe('catalogue client', () => {
  let world: OutsideWorld
  let waits: number[]
  let log: MemoryLogger
  let client: ScrapeClient

  beforeAll(async () => {
    world = await new OutsideWorld().start()
  })
  afterAll(() => world.stop())
  beforeEach(() => {
    world.journal.length = 0
    waits = []
    log = new MemoryLogger()
    client = new ScrapeClient({
      hosts: () => world.hosts,
      log,
      sleep: async (ms) => void waits.push(ms),
      random: () => 0.25,
    })
  })

  it('gives up after six attempts and about nine seconds of waiting', async () => {
    world.searches = [search_answer([])]
    await expect(client.scraping({ songName: '无名', artist: null })).rejects.toThrow(CatalogueError.noSongs)
    expect(world.requests('/cgi-bin/musicu.fcg')).toHaveLength(6)
    expect(waits).toEqual([1250, 2000, 2000, 2000, 2000])
    expect(log.messages().filter((m) => m.startsWith('开始第'))).toEqual(
      [1, 2, 3, 4, 5, 6].map((k) => `开始第${k}次重试,keyword: 无名,result: {"body":{"song":{"list":[]}}}`),
    )
    const ids = world.requests('/cgi-bin/musicu.fcg').map((r) => JSON.parse(r.body)['music.search.SearchCgiService.DoSearchForQQMusicDesktop'].param.searchid)
    expect(new Set(ids).size).toBe(6)
    expect(ids[0]).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$/)
  })

  it.each([
    ['the most frequent failure', ['x', 'x', 'x', 'x', 'x', null], 'JSON'],
    ['the later one on a tie', ['x', 'x', 'x', null, null, null], CatalogueError.noSongs],
    ['a missing member counts as no songs', [{ code: 0 }, { code: 0 }, 'x', 'x', { code: 0 }, 'x'], 'JSON'],
  ])('fails with %s', async (_, answers, message) => {
    world.searches = answers.map((a) => (a === null ? search_answer([]) : { body: a }))
    await expect(client.search('k')).rejects.toThrow(message)
    expect(world.requests('/cgi-bin/musicu.fcg')).toHaveLength(6)
  })

  it('stops retrying at the first list with songs', async () => {
    world.searches = [{ body: 'not json' }, search_answer(null), search_answer([song('m1', '晴天')])]
    const found = await client.search('晴天')
    expect(found.map((c) => c.songId)).toEqual(['m1'])
    expect(waits).toEqual([1250, 2000])
    const param = JSON.parse(world.journal[0].body)['music.search.SearchCgiService.DoSearchForQQMusicDesktop'].param
    expect(param.num_per_page).toBe(8)
  })

  it.each([
    ['below the edge, then above', ['abcdefghij', 'abcdefgxyz', 'abcdefghix'], 'b'],
    ['both above: the first', ['abcdefghij', 'abcdefghxy', 'abcdefghix'], 'a'],
  ])('scraping picks the first similar song: %s', async (_, [query, first, second], expected) => {
    world.searches = [search_answer([song('a', first), song('b', second)])]
    const found = await client.scraping({ songName: query, artist: '' })
    expect(found.extId).toBe(expected)
    expect(JSON.parse(world.journal[0].body)['music.search.SearchCgiService.DoSearchForQQMusicDesktop'].param.query).toBe(query)
  })

  it('maps a song to a candidate, its ids escaped in the picture addresses', async () => {
    world.searches = [search_answer([song('m/1', '晴天', [{ mid: 's?1', name: '周杰伦' }, { mid: 's2', name: '合唱' }])])]
    const [found] = await client.search('晴天')
    const web = world.hosts.web
    expect(found).toEqual({
      songId: 'm/1',
      songName: '晴天',
      album: {
        albumId: 'al-m/1',
        albumName: '专辑',
        albumImg: `http://${web}/music/photo_new/T002R500x500M000al-m%2F1.jpg`,
        albumRelease: '2020-01-01',
        artistId: 's?1',
        artistName: '周杰伦',
      },
      artists: [
        { artistName: '周杰伦', artistId: 's?1', artistImg: `http://${web}/music/photo_new/T001R500x500M000s%3F1.jpg` },
        { artistName: '合唱', artistId: 's2', artistImg: `http://${web}/music/photo_new/T001R500x500M000s2.jpg` },
      ],
      duration: 200,
      indexAlbum: 1,
      extId: 'm/1',
      metadataFrom: 0,
    })
  })

  it('a song without singers fails the search', async () => {
    world.searches = [search_answer([song('m1', '晴天', [])])]
    await expect(client.search('晴天')).rejects.toThrow(CatalogueError.noSinger)
  })

  it('fetches a lyric by its escaped id and decodes it as UTF-8', async () => {
    const lrc = '[00:01.00]晴天\n'
    world.routes.set('/lyric/fcgi-bin/fcg_query_lyric_new.fcg', (req) =>
      req.query.endsWith('songmid=m%261') ? { body: { lyric: Buffer.from(lrc).toString('base64') } } : { body: { lyric: '' } },
    )
    expect(await client.fetchLyric('m&1')).toBe(lrc)
    const request = world.requests('/lyric/fcgi-bin/fcg_query_lyric_new.fcg')[0]
    expect(request.query).toBe(
      '?g_tk=5381&format=json&inCharset=utf-8&outCharset=utf-8&notice=0&platform=h5&needNewCode=1&ct=121&cv=0&songmid=m%261',
    )
    expect(request.headers['user-agent']).toBe('QQ%E9%9F%B3%E4%B9%90/73222 CFNetwork/1406.0.2 Darwin/22.4.0')
    expect(request.headers.referer).toBe(`http://${world.hosts.web}`)
    await expect(client.fetchLyric('other')).rejects.toThrow(CatalogueError.noLyric)
  })
})
