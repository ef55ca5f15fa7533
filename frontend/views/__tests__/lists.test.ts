import { beforeEach, describe, expect, it } from 'vitest'
import { effectScope } from 'vue'
import { AUDIOS, AudioRepository, cursor_of, type AudioRecord, type ChangeBatch, type ListCursor } from '../../library-db'
import { fresh_library, song } from '../../library-db/__tests__/fixtures'
import { LiveList, MERGE_CUT } from '../lists/live_list'
import { use_live_list } from '../lists/use_live_list'
import { artistFormat, merge_liked, song_menu_items, songs_of_artist, tag_kind, local_date } from '../lists/songs'
import type { FavoriteRecord } from '../../library-db'

const repo = new AudioRepository()
const names = (rows: { id: string }[]) => rows.map((row) => row.id)

// A batch as a change listener delivers it.
const batch = (...changes: [string, string, boolean?][]): ChangeBatch =>
  new Map(changes.map(([id, revision, deleted]) => [id, { id, revision, deleted: deleted ?? false }]))

const song_list = (items: AudioRecord[] = []) =>
  new LiveList<AudioRecord, ListCursor>(items, {
    readPage: (after) => repo.queryAudiosAfter(after),
    cursorOf: (row) => cursor_of('updateTime', row as never),
    readOne: (id) => repo.queryAudioById(id),
  })

async function add(count: number, from = 0, time = (i: number) => 1_000_000 - i) {
  for (let i = from; i < from + count; i++) {
    await repo.addAudio(song(`s${String(i).padStart(3, '0')}`, { updateTime: time(i) }))
  }
}

beforeEach(async () => {
  await fresh_library('views')
})

describe('song list paging with merges and deletions', () => {
  it('pages 120 songs as 50, 100, 120 and then completes', async () => {
    await add(120)
    const list = song_list()
    const outcomes = [await list.loadMore(), await list.loadMore(), await list.loadMore(), await list.loadMore()]
    expect(outcomes).toEqual(['loaded', 'loaded', 'loaded', 'complete'])
    expect(list.items.length).toBe(120)
    expect(new Set(names(list.items)).size).toBe(120)
  })

  it('neither repeats nor skips while songs arrive at the top, get cut, deleted or played', async () => {
    // Equal update times everywhere: only the id orders them.
    await add(160, 0, () => 5000)
    const list = song_list()
    await list.loadMore()
    await list.loadMore()
    expect(list.items.length).toBe(100)

    // Three new songs go on top, the list is cut back to 100.
    await add(3, 900, () => 9000)
    await list.merge(batch(['s900', '1-a'], ['s901', '1-b'], ['s902', '1-c']))
    expect(list.items.length).toBe(MERGE_CUT)
    expect(names(list.items).slice(0, 3)).toEqual(['s902', 's901', 's900'])

    // A shown song is deleted and another one played (moved up in the database, kept in place).
    const shown = list.items[10]
    await repo.removeAudio(shown)
    await list.merge(batch([shown.id, '2-x', true]))
    const played = list.items[20]
    await repo.audioPlayCountIncrement(played.id)
    await list.merge(batch([played.id, '2-y']))
    expect(list.items.findIndex((item) => item.id === played.id)).toBe(20)

    while ((await list.loadMore()) === 'loaded');
    const seen = names(list.items)
    expect(new Set(seen).size).toBe(seen.length)
    // Every song still in the library is shown once.
    const all = await repo.queryAudiosByKeyword('')
    expect(seen.slice().sort()).toEqual(names(all).sort())
  })

  it.each([
    ['opened while empty', 0],
    ['read to its end', 30],
  ])('a list %s is reopened by a merge that cuts songs off, and pages on to them', async (_, before) => {
    await add(before, 0, () => 1000)
    const list = song_list()
    while ((await list.loadMore()) === 'loaded');
    await add(110, 500, (i) => 2000 + i)
    const added = Array.from({ length: 110 }, (_, i) => [`s${500 + i}`, `1-${i}`] as [string, string])
    expect(await list.merge(batch(...added))).toBe('reopened')
    expect(list.items.length).toBe(MERGE_CUT)
    // Further merges that cut leave it open.
    expect(await list.merge(batch(['s500', '2-x']))).toBe('merged')
    while ((await list.loadMore()) === 'loaded');
    expect(new Set(names(list.items)).size).toBe(110 + before)
  })

  it('merges new, changed and deleted documents and skips what cannot be read', async () => {
    await add(3)
    const list = song_list()
    await list.loadMore()
    await repo.updateAudio({ id: 's001', songName: 'renamed' })
    await list.merge(
      batch(['s001', '2-a'], ['gone', '1-b'], ['s002', '3-c', true], ['s000', '1-d'], ['unshown', '2-e']),
    )
    expect(names(list.items)).toEqual(['s000', 's001'])
    expect(list.items[1].songName).toBe('renamed')
  })

  it('turns a failed read into a rejected page and keeps the rows', async () => {
    await add(2)
    let fail = false
    const list = new LiveList<AudioRecord, ListCursor>([], {
      readPage: (after) => (fail ? Promise.reject(new Error('read failed')) : repo.queryAudiosAfter(after)),
      cursorOf: (row) => cursor_of('updateTime', row as never),
      readOne: (id) => repo.queryAudioById(id),
    })
    await list.loadMore()
    fail = true
    await expect(list.loadMore()).rejects.toThrow('read failed')
    expect(list.items.length).toBe(2)
  })
})

describe('a paged view', () => {
  it('reads its first page as it is made; the loader\'s first ask takes that page, later asks read on', async () => {
    await add(70)
    const reads: (ListCursor | null)[] = []
    const scope = effectScope()
    const { items, more } = scope.run(() =>
      use_live_list<AudioRecord, ListCursor>(AUDIOS, {
        readPage: (after) => (reads.push(after), repo.queryAudiosAfter(after)),
        cursorOf: (row) => cursor_of('updateTime', row as never),
        readOne: (id) => repo.queryAudioById(id),
      }),
    )!
    // Asked for before any loader has asked.
    expect(reads).toEqual([null])
    const outcomes: string[] = []
    const state = { loading() {}, loaded: () => void outcomes.push('loaded'), complete: () => void outcomes.push('complete'), error: () => void outcomes.push('error') }
    for (let ask = 0; ask < 3; ask++) await more(state)
    scope.stop()
    expect(outcomes).toEqual(['loaded', 'loaded', 'complete'])
    expect(reads).toHaveLength(3)
    expect(items.value).toHaveLength(70)
  })
})

describe('the liked list', () => {
  it('adds newly liked songs on top, drops unliked ones and is never cut', async () => {
    for (let i = 0; i < 150; i++) await repo.addAudio(song(`l${i}`, { topPick: 1000 + i }))
    await repo.addAudio(song('plain'))
    await repo.addAudio(song('fresh'))
    const shown = await repo.queryTopPicks()
    expect(shown.length).toBe(150)

    await repo.modifyTopPick((await repo.queryAudioById('fresh'))!)
    await repo.modifyTopPick(shown[5])
    await merge_liked(shown, batch(['plain', '2-a'], ['fresh', '2-b'], ['l144', '2-c'], ['l0', '3-d', true]), (id) =>
      repo.queryAudioById(id),
    )
    expect(shown[0].id).toBe('fresh')
    expect(shown.some((item) => item.id === 'l144')).toBe(false)
    expect(shown.some((item) => item.id === 'l0')).toBe(false)
    expect(shown.length).toBe(149)
  })
})

describe('song menu and row helpers', () => {
  const favorite = (id: string, songIds: string[]) =>
    ({ id, favoriteName: id, audios: songIds.map((songId) => ({ id: songId })) }) as unknown as FavoriteRecord

  it.each([
    ['the playing, liked song already in list A', 's1', new Set(['s1']), false, '取消收藏', [false, true]],
    ['another song, not liked', 's2', new Set<string>(), true, '收藏', [true, true]],
  ])('%s', (_, id, liked, nextEnabled, likeText, playlistStates) => {
    type Shown = { id?: string; text: string; enabled?: boolean; items?: Shown[] }
    const items = song_menu_items({ id }, {
      playingId: 's1',
      likedIds: liked,
      favorites: [favorite('A', ['s1']), favorite('B', [])],
    }) as Shown[]
    expect(items.map((item) => item.id)).toEqual(['play', 'nextPlay', 'addToPlaylist', 'remove', 'addTo', 'addToTopPick', 'edit'])
    expect(items.map((item) => item.text)).toEqual(['播放', '下一首播放', '加入播放列表', '删除', '添加到', likeText, '编辑'])
    expect(items[1].enabled).toBe(nextEnabled)
    const sub = items[4].items!
    expect(sub.map((item) => [item.id, item.text])).toEqual([['A', 'A'], ['B', 'B']])
    expect(sub.map((item) => item.enabled)).toEqual(id === 's1' ? playlistStates : [true, true])
  })

  it('keeps only exact artist ids and pairs ids with names', () => {
    const found = [{ artistIds: '12' }, { artistIds: '123' }, { artistIds: '812,12' }, { artistIds: '4' }, {}]
    expect(songs_of_artist(found, '12')).toEqual([{ artistIds: '12' }, { artistIds: '812,12' }])
    expect(songs_of_artist(found, undefined)).toEqual([])
    expect(artistFormat('1,2', 'A,B')).toEqual([
      { artistId: '1', artistName: 'A' },
      { artistId: '2', artistName: 'B' },
    ])
    expect(artistFormat('', 'A')).toEqual([])
  })

  it.each([
    ['local', '本地', '#E8B332'],
    ['oof', '115网盘', '#224888'],
    ['dropbox', '无效', '#FF3B30'],
    [undefined, '无效', '#FF3B30'],
    ['toString', '无效', '#FF3B30'],
  ])('tag %j shows as %s', (value, label, color) => {
    expect(tag_kind(value)).toEqual({ label, color })
  })

  it('writes local dates as YYYY-MM-DD', () => {
    expect(local_date(new Date(2024, 0, 5, 23, 59).getTime())).toBe('2024-01-05')
    expect(local_date(undefined)).toBe('')
  })
})
