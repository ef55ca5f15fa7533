// Registering a catalogue match with the maker's metadata service, and the library records
// made from a match. The scrape pipeline and the editor both go this way.
import { excerpt } from '../../host/log'
import type { AlbumRecord, ArtistRecord } from '../../library-db/records'
import { album_record_id, artist_record_id } from '../ids'
import type { CandidateArtist, MetadataApi, MetadataCandidate } from './types'

export const NO_ALBUM_ARTIST = '专辑歌手不在歌手列表中'

// Reports the candidate's artists, then its album, then the song, copying each picture the
// service does not hold yet. The candidate is changed in place as the answers come: artist
// ids and pictures, album id, picture and artist, song id. A failure stops at that point and
// leaves the changes made so far.
export async function report_candidate(service: MetadataApi, candidate: MetadataCandidate): Promise<void> {
  for (const artist of candidate.artists) {
    const answer = await service.prepareReportArtist(artist.artistName, artist.artistId)
    if (!answer.exist) await service.transformImage(answer.url, artist.artistImg)
    artist.artistImg = answer.key
    artist.artistId = answer.artistId
  }

  const album = candidate.album
  const albumArtist: CandidateArtist | undefined = candidate.artists.find((a) => a.artistName === album.artistName)
  if (!albumArtist) throw new Error(NO_ALBUM_ARTIST)
  const reported = await service.prepareReportAlbum(
    album.albumId,
    album.albumName,
    album.albumRelease,
    albumArtist.artistId,
    albumArtist.artistName,
  )
  if (!reported.exist) await service.transformImage(reported.url, album.albumImg)
  album.albumId = reported.albumId
  album.albumImg = reported.key
  album.artistId = albumArtist.artistId
  album.artistName = albumArtist.artistName

  const audio = await service.prepareReportAudio({
    songName: candidate.songName,
    albumId: album.albumId,
    albumName: album.albumName,
    albumImg: album.albumImg,
    albumRelease: album.albumRelease,
    indexAlbum: candidate.indexAlbum,
    artistIds: candidate.artists.map((a) => a.artistId).join(','),
    artistNames: candidate.artists.map((a) => a.artistName).join(','),
    duration: candidate.duration,
    extId: candidate.extId,
  })
  candidate.songId = audio.songId
}

export function artist_records(candidate: MetadataCandidate, accountId: string, now: number): ArtistRecord[] {
  return candidate.artists.map((artist) => ({
    id: artist_record_id(accountId, artist.artistId),
    uid: accountId,
    artistId: artist.artistId,
    artistName: artist.artistName,
    artistImg: artist.artistImg,
    createTime: now,
    updateTime: now,
  }))
}

export function album_record(candidate: MetadataCandidate, accountId: string, now: number): AlbumRecord {
  const album = candidate.album
  return {
    id: album_record_id(accountId, album.albumId),
    uid: accountId,
    albumId: album.albumId,
    albumName: album.albumName,
    albumImg: album.albumImg,
    artistName: album.artistName,
    artistId: album.artistId,
    albumRelease: album.albumRelease,
    createTime: now,
    updateTime: now,
  }
}

// The JSON text of a failure for a log line: a thrown text as itself, an Error by its message;
// an excerpt when long (failures carry what a server answered).
export function error_json(error: unknown): string {
  const value = error instanceof Error ? error.message : error
  return excerpt(JSON.stringify(value) ?? String(value))
}
