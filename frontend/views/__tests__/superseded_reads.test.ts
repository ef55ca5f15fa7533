import { afterEach, describe, expect, it } from 'vitest'
import { effectScope, nextTick, ref, type EffectScope, type Ref } from 'vue'
import { appBus, type AlbumRecord, type ArtistRecord, type AudioRecord } from '../../library-db'
import { use_cover } from '../../kit/covers/use_cover'
import { use_reload } from '../lists/use_reload'
import { use_search } from '../search/use_search'

// Reads that answer only when the test says so: `answer(key)` settles every read asked for key.
function pending_reads() {
  const waiting = new Map<string, ((value: string) => void)[]>()
  const asked: string[] = []
  return {
    asked,
    read(key: string | null | undefined): Promise<string> {
      asked.push(String(key))
      return new Promise((resolve) => waiting.set(String(key), [...(waiting.get(String(key)) ?? []), resolve]))
    },
    async answer(key: string, value = `found ${key}`) {
      for (const resolve of waiting.get(key) ?? []) resolve(value)
      waiting.delete(key)
      await new Promise((settled) => setTimeout(settled, 0))
    },
  }
}
type Reads = ReturnType<typeof pending_reads>

// A view's state over controllable reads: what it shows, flattened for comparison.
type Mount = (source: Ref<string>, reads: Reads) => () => unknown

const cover: Mount = (source, reads) => {
  const shown = use_cover(() => source.value, { load: (key) => reads.read(key) }, 'loading')
  return () => shown.value
}
const search: Mount = (source, reads) => {
  const { audios, albums, artists, counts } = use_search(() => source.value, {
    audios: (word) => reads.read(word).then((id) => [{ id } as AudioRecord]),
    albums: (word) => reads.read(word).then((albumId) => [{ albumId } as AlbumRecord]),
    artists: (word) => reads.read(word).then((artistId) => [{ artistId } as ArtistRecord]),
  })
  return () => ({
    found: [audios.value[0]?.id, albums.value[0]?.albumId, artists.value[0]?.artistId],
    counts: counts.value,
  })
}
const searched = (value: string) => ({ found: [value, value, value], counts: { audios: 1, albums: 1, artists: 1 } })

let scope: EffectScope | null = null
afterEach(() => {
  scope?.stop()
  scope = null
})

function mount(view: Mount, first: string) {
  const source = ref(first)
  const reads = pending_reads()
  scope = effectScope()
  const shown = scope.run(() => view(source, reads))!
  return { source, reads, shown }
}

describe('a read superseded while it is pending', () => {
  it.each([
    ['a cover whose key changes', cover, (value: string) => value],
    ['a search whose keyword changes', search, searched],
  ])('%s shows the second answer, also when the first comes last', async (_, view, shows) => {
    const { source, reads, shown } = mount(view, 'a')
    source.value = 'b'
    await nextTick()
    expect(new Set(reads.asked)).toEqual(new Set(['a', 'b']))

    await reads.answer('b')
    expect(shown()).toEqual(shows('found b'))
    await reads.answer('a')
    expect(shown()).toEqual(shows('found b'))

    // And the first answering before the second shows nothing of it either.
    source.value = 'c'
    await nextTick()
    source.value = 'd'
    await nextTick()
    await reads.answer('c')
    expect(shown()).toEqual(shows('found b'))
    await reads.answer('d')
    expect(shown()).toEqual(shows('found d'))
  })
})

describe('an account change ("dbChange")', () => {
  it('reads the shown value again, drops the earlier read and stops with the view', async () => {
    const loads: [string, () => boolean][] = []
    const source = ref('album 1')
    scope = effectScope()
    scope.run(() => use_reload(() => source.value, (value, current) => loads.push([value, current])))
    appBus.emit('dbChange')
    expect(loads.map(([value, current]) => [value, current()])).toEqual([
      ['album 1', false],
      ['album 1', true],
    ])
    source.value = 'album 2'
    await nextTick()
    expect(loads.map(([value]) => value)).toEqual(['album 1', 'album 1', 'album 2'])

    scope.stop()
    scope = null
    appBus.emit('dbChange')
    expect(loads).toHaveLength(3)
  })

  it('searches the keyword again in the new database', async () => {
    let database = 'guest'
    scope = effectScope()
    const { audios, albums, artists, counts } = scope.run(() =>
      use_search(() => 'x', {
        audios: async (word) => [{ id: `${database} ${word}` } as AudioRecord],
        albums: async (word) => [{ albumId: `${database} ${word}` } as AlbumRecord],
        artists: async () => [],
      }),
    )!
    const shown = async () => {
      await new Promise((settled) => setTimeout(settled, 0))
      return [audios.value.map(({ id }) => id), albums.value.map(({ albumId }) => albumId), artists.value, counts.value]
    }
    expect(await shown()).toEqual([['guest x'], ['guest x'], [], { audios: 1, albums: 1, artists: 0 }])
    database = 'account'
    appBus.emit('dbChange')
    expect(await shown()).toEqual([['account x'], ['account x'], [], { audios: 1, albums: 1, artists: 0 }])
  })
})
