// `MetadataApplyService`: applies a catalogue result the user picked to one song. The match is
// registered with the maker's metadata service as the scrape pipeline registers a catalogue
// match, its artists and album are added to the library, and the song's metadata fields are
// rewritten.
//
// The song also takes the chosen result's `extId` and is marked `hasMetadata`, as after an
// automatic match: the lyric loader falls back to the catalogue's lyrics by `extId`, and
// keeping the id of an earlier (wrong) match would show that song's lyrics. For the same
// reason a lyric cached under the earlier match is forgotten.
import {
  formatDuration,
  type AlbumRepository,
  type ArtistRepository,
  type AudioRepository,
  type AudioRecord,
} from '../../library-db'
import type { ConfigMap } from '../../core/config'
import { add_missing_album, add_missing_artists, type LibraryRepositories } from '../library_writes'
import { album_record, artist_records, report_candidate } from '../metadata/report'
import type { MetadataApi, MetadataCandidate } from '../metadata/types'
import { account_id } from '../scrape_service'
import { dropped } from '../../host/log'

export interface MetadataApplyServiceDeps extends LibraryRepositories {
  metadataService: MetadataApi
  configStore: { config: ConfigMap }
  now?: () => number
  // Drops the song's cached lyric (by its file id).
  forgetLyric: (fileId: AudioRecord['fileId']) => Promise<void>
}

export class MetadataApplyService {
  readonly metadataService: MetadataApi
  readonly artistRepository: ArtistRepository
  readonly albumRepository: AlbumRepository
  readonly audioRepository: AudioRepository
  readonly configStore: { config: ConfigMap }

  constructor(private readonly deps: MetadataApplyServiceDeps) {
    this.metadataService = deps.metadataService
    this.configStore = deps.configStore
    this.audioRepository = deps.audioRepository
    this.albumRepository = deps.albumRepository
    this.artistRepository = deps.artistRepository
  }

  // Changes both arguments; the view passes copies. Any failure ends the apply with it, and
  // what was saved before stays.
  async apply(candidate: MetadataCandidate, song: AudioRecord): Promise<AudioRecord> {
    await report_candidate(this.metadataService, candidate)
    const now = this.deps.now?.() ?? Date.now()
    const accountId = account_id(this.configStore.config)
    const artists = artist_records(candidate, accountId, now)
    await this.saveArtists(artists)
    const album = album_record(candidate, accountId, now)
    await this.saveAlbum(album)

    song.songId = candidate.songId
    song.songName = candidate.songName
    song.albumId = album.albumId
    song.albumName = album.albumName
    song.albumImg = album.albumImg
    song.indexAlbum = candidate.indexAlbum
    song.artistNames = artists.map((a) => a.artistName).join(',')
    song.artistIds = artists.map((a) => a.artistId).join(',')
    song.duration = candidate.duration
    song.durationFmt = formatDuration(candidate.duration)
    song.updateTime = now
    const matchChanged = song.extId !== candidate.extId
    song.extId = candidate.extId
    song.hasMetadata = true
    await this.saveAudio(song)
    // The song is saved: a cache file that stays costs a wrong lyric, not the edit.
    if (matchChanged) await this.deps.forgetLyric(song.fileId).catch(dropped('删除歌词缓存失败：'))
    return song
  }

  saveArtists(artists: Parameters<typeof add_missing_artists>[1]): Promise<void> {
    return add_missing_artists(this.artistRepository, artists)
  }

  saveAlbum(album: Parameters<typeof add_missing_album>[1]): Promise<void> {
    return add_missing_album(this.albumRepository, album)
  }

  // Merges the song's fields into its stored document; nothing happens when there is none.
  saveAudio(song: AudioRecord): Promise<void> {
    return this.audioRepository.updateAudio(song)
  }
}
