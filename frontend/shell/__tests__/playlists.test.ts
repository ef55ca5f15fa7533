import { beforeEach, describe, expect, it } from 'vitest'
import { FavoriteRepository, type FavoriteRecord } from '../../library-db'
import { fresh_library } from '../../library-db/__tests__/fixtures'
import { Playlists, valid_playlist_name } from '../layout/playlists'

describe('playlist names', () => {
  it.each([
    ['a', true],
    ['一二三四五六七八九十一二三', true],
    ['一二三四五六七八九十一二三四', false],
    ['', false],
    ['.hidden', false],
    ['a.b', true],
    ['my list', false],
    ['tab\there', false],
    ['a@b', false],
    ['#1', false],
    ['a/b', false],
    ['a\\b', false],
    ['a:b', false],
    ['a*b', false],
    ['a?b', false],
    ['a"b', false],
    ['a<b', false],
    ['a>b', false],
    ['a|b', false],
    ['🎵🎵', true],
  ])('%j valid: %s', (name, valid) => {
    expect(valid_playlist_name(name)).toBe(valid)
  })
})

describe('playlists over the library', () => {
  let list: FavoriteRecord[]
  let clock: number
  let next: number
  const repository = new FavoriteRepository()
  const playlists = () =>
    new Playlists({
      repository,
      favorites: () => list,
      accountId: () => 'guest',
      now: () => ++clock,
      newId: () => (++next).toString(16).padStart(32, '0'),
    })
  // What a restart shows: the list as the database gives it.
  const restart = async () => {
    list = []
    await playlists().reload()
    return list.map((f) => f.favoriteName)
  }

  beforeEach(async () => {
    await fresh_library('playlists')
    list = []
    clock = 1_700_000_000_000
    next = 0
  })

  it('gives a guest playlist the id u, guest, a colon and 32 hex digits', async () => {
    const made = await playlists().create('晨跑')
    expect(made.id).toMatch(/^uguest:[0-9a-f]{32}$/)
    expect(made).toMatchObject({ uid: 'guest', cover: 'images/default_cover.png', audios: [], order: made.createTime })
    const real = await new Playlists({ repository, favorites: () => list, accountId: () => 'guest' }).create('x')
    expect(real.id).toMatch(/^uguest:[0-9a-f]{32}$/)
  })

  it('keeps a dragged order and puts a new playlist above it, across restarts', async () => {
    for (const name of ['a', 'b', 'c']) await playlists().create(name)
    expect(list.map((f) => f.favoriteName)).toEqual(['c', 'b', 'a'])
    // Drag the bottom one to the top.
    list.unshift(list.pop()!)
    await playlists().saveOrder()
    expect(list.map((f) => f.order)).toEqual([2, 1, 0])
    expect(await restart()).toEqual(['a', 'c', 'b'])

    await playlists().create('d')
    expect(list[0].favoriteName).toBe('d')
    expect(await restart()).toEqual(['d', 'a', 'c', 'b'])
  })

  it('renames at once and removes once stored', async () => {
    await playlists().create('old')
    await playlists().rename(list[0], 'new')
    expect(list[0].favoriteName).toBe('new')
    expect(await restart()).toEqual(['new'])
    await playlists().remove(list[0])
    expect(list).toEqual([])
    expect(await restart()).toEqual([])
  })

  it.each([
    ['create', (p: Playlists) => p.create('x')],
    ['remove', (p: Playlists) => p.remove(list[0])],
  ])('a failed %s leaves the list as it was', async (_, action) => {
    await playlists().create('keep')
    const before = list.map((f) => f.id)
    const failing = new Playlists({
      repository: {
        ...repository,
        queryFavorites: () => repository.queryFavorites(),
        addFavorite: async () => Promise.reject(new Error('disk full')),
        modifyFavorite: async () => {},
        removeFavorite: async () => Promise.reject(new Error('disk full')),
        batchModifyFavorite: async () => {},
      },
      favorites: () => list,
      accountId: () => 'guest',
    })
    await expect(action(failing)).rejects.toThrow('disk full')
    expect(list.map((f) => f.id)).toEqual(before)
  })

  it('refuses an invalid name without touching the database', async () => {
    await expect(playlists().create('a b')).rejects.toThrow('无效歌单名')
    expect(await restart()).toEqual([])
  })
})
