// The scrape pipeline every source ends in: a scanner submits one song per supported file,
// the service skips songs already in the library, names the others through the metadata
// clients, stores their artists and album, and finally stores the song.
//
// One `ScrapeService` belongs to one scanner run. Its queue runs one task at a time in the
// order they were submitted, so a run's after-task (which closes its scan group) runs only
// once every song submitted before it has finished.
//
// A run writes only into the library database that was open when the service was made. The
// repositories resolve the open database at each call, so every call is made only after
// checking that this database is still the open one; once another database has been opened
// (login, logout, clearing the data), the remaining tasks store nothing but still count down.
import type { Logger } from '../host/log'
import {
  AlbumRepository,
  ArtistRepository,
  AudioRepository,
  currentDatabase,
  formatDuration,
  type AlbumRecord,
  type ArtistRecord,
  type AudioRecord,
  type Database,
} from '../library-db'
import { ConfigKey, type AccountInfo, type ConfigMap } from '../core/config'
import { add_missing_album, add_missing_artists } from './library_writes'
import { album_record, artist_records, error_json, report_candidate } from './metadata/report'
import type { CatalogueApi, FileNameParser, MetadataApi, MetadataCandidate } from './metadata/types'
import type { SyncCounters } from './sync_store'
import { TaskQueue } from './task_queue'

export const ScrapeLog = {
  notInLibrary: (fileName: string) => `音频【${fileName}】本地库中不存在，准备开始刮削`,
  parsed: (songName: string, artist: string | null) => `AI推理,歌曲：【${songName}】艺术家：【${artist}】`,
  metadataError: 'metadata err：',
} as const

// The accountId of the configuration key "account"; "guest" for the guest account.
export function account_id(config: ConfigMap): string {
  const account = config[ConfigKey.account] as AccountInfo | null | undefined
  return account?.accountId || 'guest'
}

export interface ScrapeServiceDeps {
  audioInfoService: FileNameParser
  metadataService: MetadataApi
  scrapeClient: Pick<CatalogueApi, 'scraping'>
  syncStore: SyncCounters
  configStore: { config: ConfigMap }
  log: Logger
  audioRepository?: AudioRepository
  albumRepository?: AlbumRepository
  artistRepository?: ArtistRepository
  // The database this run writes into; the one open now when not given.
  database?: Database | null
  now?: () => number
}

export class ScrapeService {
  readonly queue = new TaskQueue()
  readonly audioRepository: AudioRepository
  readonly albumRepository: AlbumRepository
  readonly artistRepository: ArtistRepository
  readonly audioInfoService: FileNameParser
  readonly metadataService: MetadataApi
  readonly scrapeClient: Pick<CatalogueApi, 'scraping'>
  readonly syncStore: SyncCounters
  readonly configStore: { config: ConfigMap }
  private readonly m_log: Logger
  private readonly m_database: Database | null
  private readonly m_now: () => number

  constructor(deps: ScrapeServiceDeps) {
    this.audioRepository = deps.audioRepository ?? new AudioRepository()
    this.albumRepository = deps.albumRepository ?? new AlbumRepository()
    this.artistRepository = deps.artistRepository ?? new ArtistRepository()
    this.audioInfoService = deps.audioInfoService
    this.metadataService = deps.metadataService
    this.scrapeClient = deps.scrapeClient
    this.syncStore = deps.syncStore
    this.configStore = deps.configStore
    this.m_log = deps.log
    this.m_database = deps.database === undefined ? currentDatabase() : deps.database
    this.m_now = deps.now ?? (() => Date.now())
  }

  // True while the database this run started on is still the open one.
  get attached(): boolean {
    return this.m_database !== null && currentDatabase() === this.m_database
  }

  // Opens the run's scan group once the optional action has run.
  submitDoBeforeTask(action?: () => Promise<void> | void): void {
    this.submit_group_task(action, () => this.syncStore.taskGroupCntIncrement())
  }

  submitScrapeTask(song: AudioRecord): void {
    this.syncStore.taskCntIncrement()
    this.queue.push(() => this.scrape(song))
  }

  // Closes the run's scan group once the optional action has run; queued behind every song
  // submitted before it.
  submitDoAfterTask(action?: () => Promise<void> | void): void {
    this.submit_group_task(action, () => this.syncStore.taskGroupCntDecrement())
  }

  // Queues the action, if any, followed by the group count change even when the action fails.
  private submit_group_task(action: (() => Promise<void> | void) | undefined, count: () => void): void {
    this.queue.push(async () => {
      try {
        await action?.()
      } finally {
        count()
      }
    })
  }

  async isExist(song: Pick<AudioRecord, 'id'>): Promise<boolean> {
    this.require_attached()
    return (await this.audioRepository.queryAudioById(song.id)) !== null
  }

  // Merges what was found into the song and adds it. Returns false when the run's database is
  // no longer the open one and nothing was stored.
  async saveAudio(
    song: AudioRecord,
    album: AlbumRecord | null,
    artists: ArtistRecord[] | null,
    candidate: MetadataCandidate | null,
  ): Promise<boolean> {
    if (artists) {
      song.artistNames = artists.map((a) => a.artistName).join(',')
      song.artistIds = artists.map((a) => a.artistId).join(',')
    }
    if (album) {
      song.albumId = album.albumId
      song.albumName = album.albumName
      song.albumImg = album.albumImg
    }
    if (candidate) {
      song.indexAlbum = candidate.indexAlbum
      song.songId = candidate.songId
      song.songName = candidate.songName
      song.duration = candidate.duration
      song.extId = candidate.extId
      song.durationFmt = formatDuration(candidate.duration)
      song.hasMetadata = true
    }
    if (!this.attached) return false
    await this.audioRepository.addAudio(song)
    return true
  }

  saveAlbum(album: AlbumRecord): Promise<void> {
    return add_missing_album(this.albumRepository, album, () => this.require_attached())
  }

  saveArtists(artists: ArtistRecord[]): Promise<void> {
    return add_missing_artists(this.artistRepository, artists, () => this.require_attached())
  }

  // The scrape task of one song. It always ends by counting the song as done.
  private async scrape(song: AudioRecord): Promise<void> {
    try {
      if (!this.attached) return
      if (await this.isExist(song)) return
      this.m_log.info(ScrapeLog.notInLibrary(song.fileName))

      let candidate: MetadataCandidate | null = null
      let artists: ArtistRecord[] | null = null
      let album: AlbumRecord | null = null
      try {
        const info = await this.audioInfoService.info(song.fileName)
        const artist = info.isInferred ? info.inferredArtist : info.artist
        this.m_log.info(ScrapeLog.parsed(info.songName, artist))
        const query = { songName: info.songName, artist }

        candidate = await this.metadataService.fetchAudioMetadata(query)
        if (!candidate) {
          candidate = await this.scrapeClient.scraping(query)
          await report_candidate(this.metadataService, candidate)
        }

        const now = this.m_now()
        const accountId = account_id(this.configStore.config)
        artists = artist_records(candidate, accountId, now)
        await this.saveArtists(artists)
        album = album_record(candidate, account_id(this.configStore.config), now)
        await this.saveAlbum(album)
      } catch (error) {
        this.m_log.info(ScrapeLog.metadataError + error_json(error))
      }
      await this.saveAudio(song, album, artists, candidate)
    } finally {
      this.syncStore.taskCntDecrement()
    }
  }

  private require_attached(): void {
    if (!this.attached) throw new DetachedRun()
  }
}

// The run's database is no longer the open one.
export class DetachedRun extends Error {
  constructor() {
    super('媒体库已切换，本次扫描不再写入')
  }
}
