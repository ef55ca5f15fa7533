// Adding found artists and albums to the library: each record is added only when no document
// with its id exists yet, so a record the library holds is never overwritten by a later match.
import { AlbumRepository, ArtistRepository, AudioRepository } from '../library-db'
import type { AlbumRecord, ArtistRecord } from '../library-db/records'

// The repositories a writer of songs, artists and albums is made with.
export interface LibraryRepositories {
  audioRepository: AudioRepository
  albumRepository: AlbumRepository
  artistRepository: ArtistRepository
}

export function library_repositories(): LibraryRepositories {
  return { audioRepository: new AudioRepository(), albumRepository: new AlbumRepository(), artistRepository: new ArtistRepository() }
}

// Runs before every repository call; throws to stop (a scan whose database is gone).
export type WriteGuard = () => void

const no_guard: WriteGuard = () => {}

export async function add_missing_artists(
  repository: ArtistRepository,
  artists: ArtistRecord[],
  guard: WriteGuard = no_guard,
): Promise<void> {
  for (const artist of artists) {
    guard()
    if (await repository.queryArtistById(artist.id)) continue
    guard()
    await repository.addArtist(artist)
  }
}

export async function add_missing_album(
  repository: AlbumRepository,
  album: AlbumRecord,
  guard: WriteGuard = no_guard,
): Promise<void> {
  guard()
  if (await repository.queryAlbumById(album.id)) return
  guard()
  await repository.addAlbum(album)
}
