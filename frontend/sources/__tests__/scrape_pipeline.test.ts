import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { MemoryLogger } from '../../host/log'
import { fresh_library } from '../../library-db/__tests__/fixtures'
import { AlbumRepository, ArtistRepository, AUDIOS, AudioRepository, collection, configureLibraryStorage, openDatabase, reopenDatabase, type Storage } from '../../library-db'
import { closeLibrary } from '../../library-db/library'
import { memory_storage } from '../../library-db/storage_node'
import { envelope } from '../../shell/__tests__/standin-backend'
import { ConfigKey } from '../../core/config'
import { local_song_id, new_song } from '../ids'
import { AudioInfoService, FILE_NAME_PROMPT } from '../metadata/audio_info_service'
import { MetadataService } from '../metadata/metadata_service'
import { ScrapeClient } from '../metadata/scrape_client'
import type { CatalogueApi } from '../metadata/types'
import { LOOKUP_AHEAD, ScrapeLog, run_library, ScrapeService, WRITE_BATCH } from '../scrape_service'
import { useSyncStore } from '../sync_store'
import { OutsideWorld, chat_answer, parsed, search_answer, SUNNY, type CatalogueSong } from './outside_world'

const FILE = '周杰伦 - 晴天'
const OTHER: CatalogueSong = { ...SUNNY, mid: 'm9', name: '完全不同的一首歌' }

let world: OutsideWorld
const config = { config: { [ConfigKey.account]: { accountId: 'guest' }, [ConfigKey.chatCompletionKey]: 'test-key' } }

beforeAll(async () => {
  world = await new OutsideWorld().start()
  world.serve_pictures([SUNNY])
})
afterAll(() => world.stop())

beforeEach(async () => {
  await fresh_library('scrape')
  setActivePinia(createPinia())
  world.journal.length = 0
  world.chat.set(FILE, parsed({ songName: '晴天', artist: '周杰伦', inferredArtist: null, isInferred: false }))
  world.searches = [search_answer([SUNNY])]
  world.routes.set('/sonrel/metadata/fa', () => envelope(200, null))
})

function service(options: { log?: MemoryLogger; timeLimitMs?: number; writeWithinMs?: number; catalogue?: (c: CatalogueApi) => Pick<CatalogueApi, 'scraping'> } = {}) {
  const log = options.log ?? new MemoryLogger()
  const client = new ScrapeClient({ hosts: () => world.hosts, log, sleep: async () => {} })
  return new ScrapeService({
    ...run_library(),
    audioInfoService: new AudioInfoService({
      host: () => world.origin,
      key: () => config.config[ConfigKey.chatCompletionKey],
      timeLimitMs: options.timeLimitMs,
    }),
    metadataService: new MetadataService({ apiClient: world.api_client() }),
    scrapeClient: options.catalogue ? options.catalogue(client) : client,
    syncStore: useSyncStore(),
    configStore: config,
    log,
    now: () => 1_700_000_000_000,
    writeWithinMs: options.writeWithinMs,
  })
}

function song(fileName = FILE) {
  const { id, fileId } = local_song_id(`/music/${fileName}.mp3`)
  return new_song(
    { id, fileId, uid: 'guest', fileName, path: '/music', size: 4, fileExt: 'mp3', audioFrom: 'LOCAL_FILE_SYSTEM', tag: 'local' },
    1_600_000_000_000,
  )
}

async function scan(scrape: ScrapeService, songs = [song()]) {
  scrape.submitDoBeforeTask()
  for (const s of songs) scrape.submitScrapeTask(s)
  scrape.submitDoAfterTask()
  await scrape.queue.drained()
}

const DEFAULTS = { songName: FILE, albumName: '未知', albumImg: 'images/default_cover.png', artistNames: '未知', hasMetadata: false, duration: 0 }
const MATCHED = {
  songName: '晴天',
  songId: 'ss-m1',
  extId: 'm1',
  duration: 269,
  durationFmt: '04:29',
  indexAlbum: 3,
  hasMetadata: true,
  artistNames: '周杰伦,合唱',
  artistIds: 'sa-s1,sa-s2',
  albumId: 'sm-al1',
  albumName: '叶惠美',
  albumImg: 'oss/album-al1',
}
const REPORTS = [
  'POST /sonrel/metadata/prat',
  'GET /music/photo_new/T001R500x500M000s1.jpg',
  'PUT /upload/artist-s1',
  'POST /sonrel/metadata/prat',
  'GET /music/photo_new/T001R500x500M000s2.jpg',
  'PUT /upload/artist-s2',
  'POST /sonrel/metadata/pram',
  'GET /music/photo_new/T002R500x500M000al1.jpg',
  'PUT /upload/album-al1',
  'POST /sonrel/metadata/prao',
]
const CHAT = 'POST /compatible-mode/v1/chat/completions'
const FA = 'POST /sonrel/metadata/fa'
const SEARCH = 'POST /cgi-bin/musicu.fcg'

describe('scrape outcomes', () => {
  it.each<{
    name: string
    arrange?: () => void
    options?: Parameters<typeof service>[0]
    requests: string[]
    stored: Record<string, unknown>
    albums: number
    artists: number
  }>([
    {
      name: 'the parse fails',
      arrange: () => world.chat.set(FILE, chat_answer('好的：{"songName": "晴天"}')),
      requests: [CHAT],
      stored: DEFAULTS,
      albums: 0,
      artists: 0,
    },
    {
      name: 'the chat service does not answer in time',
      arrange: () => world.chat.set(FILE, { ...parsed({ songName: '晴天', artist: null, inferredArtist: null, isInferred: false }), delayMs: 600 }),
      options: { timeLimitMs: 150 },
      requests: [CHAT],
      stored: DEFAULTS,
      albums: 0,
      artists: 0,
    },
    {
      name: '/fa fails',
      arrange: () => world.routes.set('/sonrel/metadata/fa', () => envelope(500, null, 'busy')),
      requests: [CHAT, FA],
      stored: DEFAULTS,
      albums: 0,
      artists: 0,
    },
    {
      name: '/fa answers null and the catalogue hits',
      requests: [CHAT, FA, SEARCH, ...REPORTS],
      stored: MATCHED,
      albums: 1,
      artists: 2,
    },
    {
      name: '/fa answers a similar candidate',
      arrange: () =>
        world.routes.set('/sonrel/metadata/fa', () =>
          envelope(200, [
            { ...candidate_of('x0', '七里香'), songName: '七里香' },
            candidate_of('self1', '晴天'),
          ]),
        ),
      requests: [CHAT, FA],
      stored: { songName: '晴天', songId: 'self1', extId: 'self1', albumId: 'alb-self1', albumImg: 'key-self1', artistIds: 'art-self1', hasMetadata: true },
      albums: 1,
      artists: 1,
    },
    {
      name: 'the catalogue misses',
      arrange: () => (world.searches = [search_answer([OTHER])]),
      requests: [CHAT, FA, SEARCH],
      stored: DEFAULTS,
      albums: 0,
      artists: 0,
    },
    {
      name: 'the album artist is missing',
      options: {
        catalogue: (client) => ({
          scraping: async (query) => {
            const found = await client.scraping(query)
            found.album.artistName = '别人'
            return found
          },
        }),
      },
      requests: [CHAT, FA, SEARCH, ...REPORTS.slice(0, 6)],
      stored: { ...DEFAULTS, songName: '晴天', songId: 'm1', extId: 'm1', duration: 269, indexAlbum: 3, hasMetadata: true },
      albums: 0,
      artists: 0,
    },
    {
      name: '/prao fails',
      arrange: () => world.routes.set('/sonrel/metadata/prao', () => envelope(500, null, 'no')),
      requests: [CHAT, FA, SEARCH, ...REPORTS],
      stored: { ...DEFAULTS, songName: '晴天', songId: 'm1', extId: 'm1', duration: 269, durationFmt: '04:29', hasMetadata: true },
      albums: 0,
      artists: 0,
    },
  ])('$name', async ({ arrange, options, requests, stored, albums, artists }) => {
    const prao = world.routes.get('/sonrel/metadata/prao')!
    arrange?.()
    try {
      await scan(service(options))
    } finally {
      world.routes.set('/sonrel/metadata/prao', prao)
    }
    expect(world.lines()).toEqual(requests)
    const saved = await new AudioRepository().queryAudioById(song().id)
    expect(saved).toMatchObject(stored)
    expect(await new AlbumRepository().queryAlbums(1)).toHaveLength(albums)
    expect(await new ArtistRepository().queryArtists(1)).toHaveLength(artists)
    const counts = useSyncStore()
    expect(counts.scrapeStatus).toEqual({ scanCnt: 0, todoCnt: 0, completedCnt: 0, taskGroupCnt: 0 })
    expect(counts.syncStatus).toBe(false)
  })
})

function candidate_of(id: string, songName: string) {
  return {
    songId: id,
    songName,
    album: { albumId: `alb-${id}`, albumName: 'A', albumImg: `key-${id}`, albumRelease: '2000', artistId: `art-${id}`, artistName: 'S' },
    artists: [{ artistId: `art-${id}`, artistName: 'S', artistImg: `img-${id}` }],
    duration: 200,
    indexAlbum: 1,
    extId: id,
    metadataFrom: 1,
  }
}

describe('what the pipeline sends', () => {
  it('asks each service with the texts and fields it expects', async () => {
    await scan(service())
    const [chat, fa, search, prat] = [CHAT, FA, SEARCH, 'POST /sonrel/metadata/prat'].map(
      (line) => world.journal.find((entry) => `${entry.method} ${entry.path}` === line)!,
    )
    expect(chat.headers.authorization).toBe('Bearer test-key')
    expect(chat.headers['content-type']).toBe('application/json')
    expect(chat.body).toBe(
      JSON.stringify({
        model: 'qwen-plus',
        stream: false,
        messages: [
          { role: 'system', content: FILE_NAME_PROMPT },
          { role: 'user', content: FILE },
        ],
      }),
    )
    expect(fa.body).toBe('{"song_name":"晴天","artist_name":"周杰伦"}')
    const param = JSON.parse(search.body)['music.search.SearchCgiService.DoSearchForQQMusicDesktop'].param
    expect(param).toMatchObject({ num_per_page: 5, query: '晴天 周杰伦', page_num: 1, search_type: 0 })
    expect(search.headers['content-type']).toBe('json/application;charset=utf-8')
    expect(prat.body).toBe('{"artist_name":"周杰伦","ext_id":"s1"}')
    const pram = world.requests('/sonrel/metadata/pram')[0]
    expect(pram.body).toBe('{"ext_id":"al1","album_name":"叶惠美","album_release":"2003-07-31","artist_id":"sa-s1","artist_name":"周杰伦"}')
    const prao = world.requests('/sonrel/metadata/prao')[0]
    expect(JSON.parse(prao.body)).toEqual({
      song_name: '晴天',
      album_id: 'sm-al1',
      album_name: '叶惠美',
      album_img: 'oss/album-al1',
      album_release: '2003-07-31',
      index_album: 3,
      artist_names: '周杰伦,合唱',
      artist_ids: 'sa-s1,sa-s2',
      duration: 269,
      ext_id: 'm1',
    })
    const put = world.requests('/upload/album-al1')[0]
    expect(put.headers['content-type']).toBe('image/png')
    expect(put.body).toBe('picture al1')
    const artist = await new ArtistRepository().queryArtistById('uguest:sa-s1')
    expect(artist).toMatchObject({ artistName: '周杰伦', artistImg: 'oss/artist-s1', uid: 'guest', createTime: 1_700_000_000_000 })
    const album = await new AlbumRepository().queryAlbumById('uguest:sm-al1')
    expect(album).toMatchObject({ albumName: '叶惠美', albumImg: 'oss/album-al1', artistId: 'sa-s1', artistName: '周杰伦', albumRelease: '2003-07-31' })
  })

  it('an inferred artist is the one looked up; without a key nothing is sent', async () => {
    world.chat.set(FILE, parsed({ songName: '晴天', artist: null, inferredArtist: '周杰伦', isInferred: true }))
    const log = new MemoryLogger()
    await scan(service({ log }))
    expect(log.messages()).toContain('AI推理,歌曲：【晴天】艺术家：【周杰伦】')
    expect(world.requests('/sonrel/metadata/fa')[0].body).toBe('{"song_name":"晴天","artist_name":"周杰伦"}')

    world.journal.length = 0
    const keyless = { config: { ...config.config, [ConfigKey.chatCompletionKey]: '' } }
    const scrape = new ScrapeService({
      ...run_library(),
      audioInfoService: new AudioInfoService({ host: () => world.origin, key: () => keyless.config[ConfigKey.chatCompletionKey] }),
      metadataService: new MetadataService({ apiClient: world.api_client() }),
      scrapeClient: new ScrapeClient({ hosts: () => world.hosts, log }),
      syncStore: useSyncStore(),
      configStore: keyless,
      log,
      // Only the batch sizes cut the writes here, however slow the machine.
      writeWithinMs: 600_000,
    })
    await scan(scrape, [song('另一首')])
    expect(world.lines()).toEqual([])
    expect(await new AudioRepository().queryAudioById(song('另一首').id)).toMatchObject({ songName: '另一首', hasMetadata: false })
  })
})

describe('counters and groups', () => {
  it('a rescan submits every song, stores nothing and asks nothing', async () => {
    const songs = [song('a'), song('b'), song('c')]
    await scan(service(), songs)
    world.journal.length = 0
    const counts = useSyncStore()
    const again = service()
    again.submitDoBeforeTask()
    for (const s of [...songs, song('a')]) again.submitScrapeTask(s)
    expect(counts.scrapeStatus.scanCnt).toBe(4)
    expect(counts.scrapeStatus.todoCnt + counts.scrapeStatus.completedCnt).toBe(4)
    again.submitDoAfterTask()
    await again.queue.drained()
    expect(world.lines()).toEqual([])
    expect(counts.scrapeStatus).toEqual({ scanCnt: 0, todoCnt: 0, completedCnt: 0, taskGroupCnt: 0 })
  })

  it('two runs add up in the same counters; the ring stays until both have closed', async () => {
    const counts = useSyncStore()
    const first = service()
    const second = service()
    first.submitDoBeforeTask()
    second.submitDoBeforeTask()
    first.submitScrapeTask(song('x'))
    second.submitScrapeTask(song('y'))
    first.submitDoAfterTask()
    await first.queue.drained()
    expect(counts.scrapeStatus.taskGroupCnt).toBe(1)
    expect(counts.syncStatus).toBe(true)
    expect(counts.scrapeStatus.scanCnt).toBe(2)
    second.submitDoAfterTask()
    await second.queue.drained()
    expect(counts.syncStatus).toBe(false)
    expect(counts.scrapeStatus.scanCnt).toBe(0)
  })
})

describe('an account switch in the middle of a scan', () => {
  it('stores nothing in the new database and still counts every song down', async () => {
    // The chat service holds the first song back until the switch has happened.
    let release: () => void = () => {}
    const held = new Promise<void>((resolve) => (release = resolve))
    world.routes.set('/compatible-mode/v1/chat/completions', async () => {
      await held
      return parsed({ songName: '晴天', artist: '周杰伦', inferredArtist: null, isInferred: false })
    })
    try {
      const scrape = service()
      await scan_until_first_request(scrape, [song(), song('第二首'), song('第三首')])
      await reopenDatabase(`other-${process.pid}`)
      release()
      await scrape.queue.drained()
    } finally {
      world.routes.delete('/compatible-mode/v1/chat/completions')
      world.routes.set('/compatible-mode/v1/chat/completions', (req) => {
        const name = JSON.parse(req.body).messages?.[1]?.content
        return world.chat.get(name) ?? chat_answer('null')
      })
    }
    expect(await new AudioRepository().queryAudios(1)).toEqual([])
    expect(await new AlbumRepository().queryAlbums(1)).toEqual([])
    expect(await new ArtistRepository().queryArtists(1)).toEqual([])
    // Only the first song was already under way; the others ask nothing.
    expect(world.requests('/compatible-mode/v1/chat/completions')).toHaveLength(1)
    expect(useSyncStore().scrapeStatus).toEqual({ scanCnt: 0, todoCnt: 0, completedCnt: 0, taskGroupCnt: 0 })
  })
})

async function scan_until_first_request(scrape: ScrapeService, songs: ReturnType<typeof song>[]) {
  scrape.submitDoBeforeTask()
  for (const s of songs) scrape.submitScrapeTask(s)
  scrape.submitDoAfterTask()
  for (let i = 0; i < 200 && world.journal.length === 0; i++) await new Promise((r) => setTimeout(r, 10))
  expect(world.journal).toHaveLength(1)
}


// The storage calls a run makes, counted where the library meets PouchDB.
function counted_storage() {
  const calls = { reads: 0, writes: 0 }
  const counted = new Set(['get', 'allDocs', 'put', 'bulkDocs'])
  const storage: Storage = {
    ...memory_storage,
    open: (name) => {
      const db = memory_storage.open(name)
      return new Proxy(db, {
        get(target, key) {
          const value = Reflect.get(target, key) as unknown
          if (typeof value !== 'function') return value
          if (!counted.has(String(key))) return value.bind(target)
          return (...args: unknown[]) => {
            if (key === 'get' || key === 'allDocs') calls.reads += 1
            else calls.writes += 1
            return value.apply(target, args)
          }
        },
      })
    },
  }
  return { calls, storage }
}

describe('what a run costs the library', () => {
  const SONGS = 2 * LOOKUP_AHEAD
  const keyless = { config: { ...config.config, [ConfigKey.chatCompletionKey]: '' } }
  const run = (log: MemoryLogger) =>
    new ScrapeService({
      ...run_library(),
      audioInfoService: new AudioInfoService({ host: () => world.origin, key: () => '' }),
      metadataService: new MetadataService({ apiClient: world.api_client() }),
      scrapeClient: new ScrapeClient({ hosts: () => world.hosts, log: new MemoryLogger() }),
      syncStore: useSyncStore(),
      configStore: keyless,
      log,
    })
  const songs = (prefix: string, count: number) => Array.from({ length: count }, (_, i) => song(`${prefix} ${i}`))

  it.each<{ stored: number; known: boolean; reads: number; writes: number }>([
    { stored: 0, known: false, reads: SONGS / LOOKUP_AHEAD, writes: SONGS / WRITE_BATCH },
    { stored: 300, known: false, reads: SONGS / LOOKUP_AHEAD, writes: SONGS / WRITE_BATCH },
    { stored: 1500, known: false, reads: SONGS / LOOKUP_AHEAD, writes: SONGS / WRITE_BATCH },
    { stored: 1500, known: true, reads: SONGS / LOOKUP_AHEAD, writes: 0 },
  ])('$stored songs stored, the run’s songs among them: $known', async ({ stored, known, reads, writes }) => {
    await closeLibrary()
    const { calls, storage } = counted_storage()
    configureLibraryStorage(storage)
    await openDatabase(`cost-${process.pid}-${stored}-${known}`)
    const library = songs('早就有的', stored)
    const mine = known ? library.slice(0, SONGS) : songs('新的', SONGS)
    expect(await new AudioRepository().addNewAudios(library)).toEqual([])
    const log = new MemoryLogger()
    calls.reads = calls.writes = 0
    await scan(run(log), mine)
    expect(calls).toEqual({ reads, writes })
    // One song after the other, as they were submitted, each with its log lines.
    const feed = (await collection(AUDIOS).pouch.changes({ since: 0 })) as unknown as { results: { id: string }[] }
    expect(feed.results.map((change) => change.id)).toEqual([...library, ...(known ? [] : mine)].map((s) => s.id))
    expect(log.messages().filter((line) => line.startsWith('音频【'))).toEqual(known ? [] : mine.map((s) => ScrapeLog.notInLibrary(s.fileName)))
    expect(await new AudioRepository().queryAudioById(mine[SONGS - 1].id)).toMatchObject({ ...DEFAULTS, songName: mine[SONGS - 1].fileName })
    expect(useSyncStore().scrapeStatus).toEqual({ scanCnt: 0, todoCnt: 0, completedCnt: 0, taskGroupCnt: 0 })
  })
})

describe('a finished song behind a slow one', () => {
  it('is written within the wait, while the song after it still waits for its service', async () => {
    let release: () => void = () => {}
    const held = new Promise<void>((resolve) => (release = resolve))
    world.routes.set('/compatible-mode/v1/chat/completions', async (req) => {
      const name = JSON.parse(req.body).messages?.[1]?.content
      if (String(name).includes('第二首')) await held
      return world.chat.get(name) ?? chat_answer('null')
    })
    const first = song()
    const scrape = service({ writeWithinMs: 20 })
    try {
      scrape.submitDoBeforeTask()
      for (const s of [first, song('第二首'), song('第三首')]) scrape.submitScrapeTask(s)
      scrape.submitDoAfterTask()
      await expect.poll(() => new AudioRepository().queryAudioById(first.id), { timeout: 20_000 }).toBeTruthy()
      expect(useSyncStore().scrapeStatus.taskGroupCnt).toBe(1)
    } finally {
      release()
      await scrape.queue.drained()
      world.routes.delete('/compatible-mode/v1/chat/completions')
      world.routes.set('/compatible-mode/v1/chat/completions', (req) => {
        const name = JSON.parse(req.body).messages?.[1]?.content
        return world.chat.get(name) ?? chat_answer('null')
      })
    }
    expect(await new AudioRepository().queryAudios(1)).toHaveLength(3)
  }, 30_000)
})
