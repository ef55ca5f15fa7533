// What a tile grid shows: the album grid (also the start page) and the artist grid, each a
// collection read in pages by update time, with its detail screen.
import {
  ALBUMS,
  ARTISTS,
  AlbumRepository,
  ArtistRepository,
  cursor_of,
  type AlbumRecord,
  type ArtistRecord,
  type CollectionName,
  type ListCursor,
} from '../../library-db'
import type { RoutePath } from '../../core/routes'
import type { Keyed, LiveListSource } from './live_list'

export interface TileSource<T extends Keyed> extends LiveListSource<T, ListCursor> {
  remove(row: T): Promise<void>
}

export interface TileKind<T extends Keyed> {
  title: string
  collection: CollectionName
  // The grid's scrolling element, which its loader watches.
  scrollId: string
  // A fresh reader of the collection for each shown grid.
  source(): TileSource<T>
  key(row: T): string
  img(row: T): string | undefined
  name(row: T): string | undefined
  detailPath: RoutePath
  detailQuery(row: T): Record<string, string>
}

export const ALBUM_TILES: TileKind<AlbumRecord> = {
  title: '专辑',
  collection: ALBUMS,
  scrollId: 'album-scroll',
  source() {
    const repository = new AlbumRepository()
    return {
      readPage: (after) => repository.queryAlbumsAfter(after),
      cursorOf: (row) => cursor_of('updateTime', row as never),
      readOne: (id) => repository.queryAlbumById(id),
      remove: (row) => repository.removeAlbum(row),
    }
  },
  key: (album) => album.albumId,
  img: (album) => album.albumImg,
  name: (album) => album.albumName,
  detailPath: '/album/detail',
  detailQuery: (album) => ({ id: album.id, albumId: album.albumId }),
}

export const ARTIST_TILES: TileKind<ArtistRecord> = {
  title: '歌手',
  collection: ARTISTS,
  scrollId: 'artist-scroll',
  source() {
    const repository = new ArtistRepository()
    return {
      readPage: (after) => repository.queryArtistsAfter(after),
      cursorOf: (row) => cursor_of('updateTime', row as never),
      readOne: (id) => repository.queryArtistById(id),
      remove: (row) => repository.removeArtist(row),
    }
  },
  key: (artist) => artist.artistId,
  img: (artist) => artist.artistImg,
  name: (artist) => artist.artistName,
  detailPath: '/artist/detail',
  detailQuery: (artist) => ({ id: artist.id, artistId: artist.artistId }),
}
