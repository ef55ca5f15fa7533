import { afterEach, describe, expect, it } from 'vitest'
import { fresh_library, song, wait_for } from '../../library-db/__tests__/fixtures'
import { PlayListRepository } from '../../library-db'
import { PlayOrderController, QUEUE_POSITION } from '../playOrderController'
import { usePlaylistStore } from '../stores'
import { flush, make_rig, queued, type Rig } from './rig'

const five = () => ['a', 'b', 'c', 'd', 'e'].map((id) => song(id))
let rig: Rig

afterEach(() => {
  rig = undefined as unknown as Rig
})

describe('next and previous by mode', () => {
  it.each([
    ['LIST_LOOP', 4, 0, 3],
    ['LIST_LOOP', 0, 1, 4],
    ['SINGLE_LOOP', 4, 0, 3],
    ['SINGLE_LOOP', 2, 3, 1],
    ['RADIO', 0, 'pick', 4],
  ] as const)('%s with entry %i current: next %s, previous %i', async (mode, current, next, previous) => {
    rig = make_rig({ config: { 'player.playMode': mode }, radio: [song('r')] })
    await queued(rig, five(), current)
    expect(rig.controller.currentIndex).toBe(current)
    expect(await rig.controller.previous()).toBe(previous)
    // The radio appends its pick: a song not queued becomes the new last entry.
    expect(await rig.controller.next()).toBe(next === 'pick' ? 5 : next)
  })

  it('answers null with an empty queue or no current entry, except the radio pick', async () => {
    for (const mode of ['SINGLE_LOOP', 'LIST_LOOP', 'SHUFFLE', 'RADIO'] as const) {
      rig = make_rig({ config: { 'player.playMode': mode } })
      await queued(rig, [])
      expect([await rig.controller.next(), await rig.controller.previous()]).toEqual([null, null])
    }
    rig = make_rig({ config: { 'player.playMode': 'RADIO' }, radio: [song('r')] })
    await queued(rig, [])
    expect(await rig.controller.next()).toBe(0)
    expect(rig.controller.playlist.map((a) => a.id)).toEqual(['r'])
  })

  it('the radio answers the index of a queued pick, keeps the queue, and answers null without drive songs', async () => {
    rig = make_rig({ config: { 'player.playMode': 'RADIO' }, radio: [song('c'), null] })
    await queued(rig, five(), 0)
    expect(await rig.controller.next()).toBe(2)
    expect(rig.controller.playlist).toHaveLength(5)
    expect(await rig.controller.next()).toBeNull()
  })

  it('the radio plays next exactly the song it asked to pre-cache', async () => {
    rig = make_rig({ config: { 'player.playMode': 'RADIO' }, radio: [song('x'), song('y')] })
    await queued(rig, five(), 0)
    expect((await rig.controller.preloadNextAudio())?.id).toBe('x')
    expect(rig.controller.playlist[await rig.controller.next() as number].id).toBe('x')
    expect(rig.radioPicks.count).toBe(1)
  })

  it.each([['reInit'], ['empty']] as const)('%s forgets the radio pick made before it', async (step) => {
    rig = make_rig({ config: { 'player.playMode': 'RADIO' }, radio: [song('old'), song('new')] })
    await queued(rig, five(), 0)
    await rig.controller.preloadNextAudio()
    if (step === 'reInit') await rig.controller.reInit()
    else rig.controller.empty()
    await rig.controller.next()
    expect(rig.controller.playlist.map((a) => a.id)).not.toContain('old')
    expect(rig.controller.playlist.map((a) => a.id)).toContain('new')
  })
})

describe('shuffle', () => {
  it('visits every entry once per round, starting at the playing one, and loops without a new deal', async () => {
    rig = make_rig({ config: { 'player.playMode': 'SHUFFLE' } })
    await queued(rig, five(), 2)
    const order = [...rig.controller.shuffleIndices]
    expect(order[0]).toBe(2)
    expect([...order].sort()).toEqual([0, 1, 2, 3, 4])
    const visited: number[] = []
    for (let i = 0; i < 5; i++) {
      const next = (await rig.controller.next()) as number
      rig.controller.seek(next)
      visited.push(next)
    }
    expect(visited).toEqual([...order.slice(1), 2])
    expect(rig.controller.shuffleIndices).toEqual(order)
  })

  it('deals again, playing entry first, when the queue changes', async () => {
    rig = make_rig({ config: { 'player.playMode': 'SHUFFLE' } })
    await queued(rig, five(), 3)
    rig.controller.addAudio(song('f'))
    await flush()
    expect(rig.controller.shuffleIndices).toHaveLength(6)
    expect(rig.controller.shuffleIndices[0]).toBe(3)
  })

  it('after the playing entry is removed, next is position 1 of the new deal (0 with one entry left)', async () => {
    rig = make_rig({ config: { 'player.playMode': 'SHUFFLE' } })
    await queued(rig, five(), 1)
    rig.controller.remove(1)
    await flush()
    expect(rig.controller.currentIndex).toBe(-1)
    expect(await rig.controller.next()).toBe(rig.controller.shuffleIndices[1])
    rig.controller.playMode = 'LIST_LOOP'
    expect(await rig.controller.next()).toBeNull()
    rig.controller.rebuild([song('only')])
    rig.controller.playMode = 'SHUFFLE'
    await flush()
    expect(await rig.controller.next()).toBe(0)
  })
})

describe('queue edits and what is stored', () => {
  it('the mode button cycles through the four modes and each is stored', async () => {
    rig = make_rig({ config: { 'player.playMode': 'SINGLE_LOOP' } })
    await queued(rig, [])
    const seen = []
    for (let i = 0; i < 4; i++) {
      rig.controller.changePlayMode()
      seen.push(rig.controller.mode)
    }
    await flush()
    expect(seen).toEqual(['LIST_LOOP', 'SHUFFLE', 'RADIO', 'SINGLE_LOOP'])
    expect(rig.config.config['player.playMode']).toBe('SINGLE_LOOP')
  })

  it('several edits in one run rewrite the stored queue once, with each entry in its place', async () => {
    rig = make_rig()
    await queued(rig, five(), 0)
    rig.controller.move(0, 4)
    rig.controller.insertAudio(1, song('x'))
    rig.controller.remove(0)
    await flush()
    expect(rig.queue.rewrites).toBe(1)
    expect(rig.queue.stored.map((a) => [a.id, (a as unknown as Record<string, number>)[QUEUE_POSITION]])).toEqual([
      ['x', 0], ['c', 1], ['d', 2], ['e', 3], ['a', 4],
    ])
    // A changed field of a queued record is a change of the queue too.
    rig.controller.playlist[0].topPick = 5
    await flush()
    expect(rig.queue.rewrites).toBe(2)
    expect(rig.queue.stored[0].topPick).toBe(5)
  })

  it('the playing song is stored when it is replaced, and empty() stores the not-playing record', async () => {
    rig = make_rig()
    // A library record may carry anything replication brought: only the song's own fields, each
    // of its kind, are stored.
    const deep = (depth: number): unknown => (depth === 0 ? {} : { a: deep(depth - 1) })
    const songs = five()
    Object.assign(songs[3], { lyricDoc: deep(70), topPick: 'yes', tags: ['local', deep(70)] })
    await queued(rig, songs)
    rig.playlistStore.playing = rig.controller.seek(3)!
    await flush()
    const stored = rig.config.config['player.playing'] as Record<string, unknown>
    const { lyricDoc: _dropped, topPick: _wrongKind, ...kept } = songs[3] as unknown as Record<string, unknown>
    expect(stored).toEqual({ ...kept, tags: ['local'] })
    rig.controller.empty()
    await flush()
    expect((rig.config.config['player.playing'] as { id: string }).id).toBe('-1')
    expect([rig.controller.currentIndex, rig.controller.shuffleIndex, rig.controller.playlist.length]).toEqual([-1, -1, 0])
  })

  it('survives a restart in the user order through the library database', async () => {
    await fresh_library('queue')
    rig = make_rig()
    const repository = new PlayListRepository()
    const make = () =>
      new PlayOrderController({
        playlistStore: usePlaylistStore(),
        configStore: rig.config,
        playListRepository: repository,
        audioRepository: { getOne: async () => null },
      })
    const first = make()
    await first.init()
    // Newest first by updateTime would be e, d, c, b, a; the user's order is kept instead.
    first.rebuild(five().map((a, i) => ({ ...a, updateTime: 1000 + i })))
    first.move(4, 1)
    await flush()
    // The queue is written in the background; wait for it rather than a guess.
    const order = ['a', 'e', 'b', 'c', 'd']
    await wait_for(async () => {
      const stored = await repository.queryPlaylist()
      return stored.length === 5 && order.every((id) => stored.some((a) => a.id === id && (a as unknown as Record<string, unknown>)[QUEUE_POSITION] === order.indexOf(id)))
    })
    rig = make_rig({ config: rig.config.config })
    const second = new PlayOrderController({
      playlistStore: usePlaylistStore(),
      configStore: rig.config,
      playListRepository: repository,
      audioRepository: { getOne: async () => null },
    })
    await second.init()
    expect(second.playlist.map((a) => a.id)).toEqual(['a', 'e', 'b', 'c', 'd'])
    expect(QUEUE_POSITION in second.playlist[0]).toBe(false)
  })
})
