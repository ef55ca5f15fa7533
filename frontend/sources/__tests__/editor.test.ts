import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { createPinia, defineStore, setActivePinia } from 'pinia'
import { MemoryLogger } from '../../host/log'
import { fresh_library, song } from '../../library-db/__tests__/fixtures'
import { AlbumRepository, ArtistRepository, AudioRepository, type AudioRecord } from '../../library-db'
import { ConfigKey } from '../../core/config'
import { library_repositories } from '../library_writes'
import { MetadataApplyService } from '../editor/metadata_apply_service'
import { replace_in_queue } from '../editor/queue'
import { MetadataService } from '../metadata/metadata_service'
import { ScrapeClient } from '../metadata/scrape_client'
import { OutsideWorld, search_answer, type CatalogueSong } from './outside_world'

const RESULT: CatalogueSong = {
  mid: 'right1',
  name: '稻香',
  interval: 223,
  index_album: 1,
  time_public: '2008-10-15',
  album: { mid: 'alb9', name: '魔杰座' },
  singer: [{ mid: 'jay', name: '周杰伦' }],
}

let world: OutsideWorld
const config = { config: { [ConfigKey.account]: { accountId: '77' } } }

beforeAll(async () => {
  world = await new OutsideWorld().start()
  world.serve_pictures([RESULT])
})
afterAll(() => world.stop())
beforeEach(async () => {
  await fresh_library('editor')
  world.journal.length = 0
  world.searches = [search_answer([RESULT])]
})

const service = (forgetLyric?: (fileId: AudioRecord['fileId']) => Promise<void>) =>
  new MetadataApplyService({
    ...library_repositories(),
    metadataService: new MetadataService({ apiClient: world.api_client() }),
    configStore: config,
    now: () => 42,
    forgetLyric: forgetLyric ?? (async () => {}),
  })
const candidate = async () => (await new ScrapeClient({ hosts: () => world.hosts, log: new MemoryLogger() }).search('稻香'))[0]

describe('applying a catalogue result', () => {
  it('registers the match, stores its artists and album and rewrites the song, its catalogue id too', async () => {
    const wrong = song('u77:abc', { songName: '稻香 live', extId: 'wrong-match', hasMetadata: true, playCount: 9 })
    await new AudioRepository().addAudio(wrong)
    const updated = await service().apply(await candidate(), structuredClone(wrong))
    const stored = await new AudioRepository().queryAudioById('u77:abc')
    expect(stored).toEqual(updated)
    expect(stored).toMatchObject({
      songId: 'ss-right1',
      songName: '稻香',
      albumId: 'sm-alb9',
      albumName: '魔杰座',
      albumImg: 'oss/album-alb9',
      indexAlbum: 1,
      artistNames: '周杰伦',
      artistIds: 'sa-jay',
      duration: 223,
      durationFmt: '03:43',
      updateTime: 42,
      playCount: 9,
      // The lyric fallback reads these: they must name the applied result, not the old match.
      extId: 'right1',
      hasMetadata: true,
    })
    expect(await new ArtistRepository().queryArtistById('u77:sa-jay')).toMatchObject({ artistImg: 'oss/artist-jay', uid: '77' })
    expect(await new AlbumRepository().queryAlbumById('u77:sm-alb9')).toMatchObject({ artistId: 'sa-jay', createTime: 42 })
  })

  it('a result whose album artist is not among its artists fails after the artist reports; the song is unchanged', async () => {
    const original = song('u77:def')
    await new AudioRepository().addAudio(original)
    const picked = await candidate()
    picked.album.artistName = '别人'
    await expect(service().apply(picked, structuredClone(original))).rejects.toThrow()
    expect(world.lines().filter((l) => l.includes('/metadata/'))).toEqual(['POST /sonrel/metadata/prat'])
    expect(await new AudioRepository().queryAudioById('u77:def')).toEqual(original)
  })
  it.each([
    ['another catalogue song', 'wrong-match', ['f-abc']],
    ['the catalogue song it names already', 'right1', []],
  ])('applying %s forgets the lyric cached under the old match', async (_name, extId, forgotten) => {
    const before = song('u77:abc', { fileId: 'f-abc', extId, hasMetadata: true })
    await new AudioRepository().addAudio(before)
    const asked: string[] = []
    await service(async (fileId) => void asked.push(String(fileId))).apply(await candidate(), structuredClone(before))
    expect(asked).toEqual(forgotten)
  })

  it('a cache that cannot be cleared does not undo the edit', async () => {
    await new AudioRepository().addAudio(song('u77:abc', { extId: 'wrong-match' }))
    const updated = await service(() => Promise.reject(new Error('read-only'))).apply(
      await candidate(),
      song('u77:abc', { extId: 'wrong-match' }),
    )
    expect(await new AudioRepository().queryAudioById('u77:abc')).toEqual(updated)
  })
})

describe('the play queue after an edit', () => {
  const usePlaylistStore = defineStore('playlistStore', {
    state: () => ({ sequence: [] as AudioRecord[], sequenceIndex: 0, playing: song('-1') }),
  })

  it('replaces the queue entry and the playing song of the same id', () => {
    setActivePinia(createPinia())
    const store = usePlaylistStore()
    store.sequence = [song('a'), song('b')]
    store.playing = song('b')
    const edited = song('b', { songName: '新名字' })
    replace_in_queue(edited)
    expect(store.sequence.map((s) => s.songName)).toEqual(['a', '新名字'])
    expect(store.playing.songName).toBe('新名字')
    replace_in_queue(song('c', { songName: '别的' }))
    expect(store.sequence).toHaveLength(2)
    expect(store.playing.songName).toBe('新名字')
  })
})
