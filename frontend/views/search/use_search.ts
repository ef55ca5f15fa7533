// What the library holds for a keyword: songs by title, albums and artists by name, with their
// counts. Searched again when the keyword changes and on "dbChange"; the answers of a
// superseded keyword are dropped, so a slow search cannot replace the current one.
import { ref, shallowRef, type ShallowRef } from 'vue'
import {
  AlbumRepository,
  ArtistRepository,
  AudioRepository,
  type AlbumRecord,
  type ArtistRecord,
  type AudioRecord,
} from '../../library-db'
import { use_reload } from '../lists/use_reload'
import { dropped } from '../../host/log'

export interface SearchQueries {
  audios(keyword: string | undefined): Promise<AudioRecord[]>
  albums(keyword: string | undefined): Promise<AlbumRecord[]>
  artists(keyword: string | undefined): Promise<ArtistRecord[]>
}

export const library_search: SearchQueries = {
  audios: (keyword) => new AudioRepository().queryAudiosByKeyword(keyword),
  albums: (keyword) => new AlbumRepository().queryAlbumsByKeyword(keyword),
  artists: (keyword) => new ArtistRepository().queryArtistsByKeyword(keyword),
}

export function use_search(keyword: () => string | undefined, queries: SearchQueries = library_search) {
  const audios = shallowRef<AudioRecord[]>([])
  const albums = shallowRef<AlbumRecord[]>([])
  const artists = shallowRef<ArtistRecord[]>([])
  const counts = ref({ audios: 0, albums: 0, artists: 0 })

  use_reload(keyword, (word, current) => {
    // A failed query leaves its tab and count as they were.
    const show = <T>(found: Promise<T[]>, into: ShallowRef<T[]>, count: keyof typeof counts.value) => {
      found
        .then((records) => {
          if (!current()) return
          into.value = records
          counts.value[count] = records.length
        })
        .catch(dropped('搜索失败：'))
    }
    show(queries.audios(word), audios, 'audios')
    show(queries.albums(word), albums, 'albums')
    show(queries.artists(word), artists, 'artists')
  })
  return { audios, albums, artists, counts }
}
