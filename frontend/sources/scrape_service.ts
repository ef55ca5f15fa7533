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
//
// What each song costs the web view's storage is a transaction, whatever it holds, so a run
// reads and writes in batches, keeping the order and the outcome of one song after the other:
// - whether a song is stored is read together with the songs queued behind it (a song stored
//   meanwhile by another writer is still kept as stored: the batch write leaves it alone);
// - finished songs wait to be written together until WRITE_BATCH of them wait, nothing else is
//   queued behind the one that finished, the first of them has waited `writeWithinMs` (so that
//   songs show up while slow services hold the queue, and few are lost when the program quits
//   or the account changes), or the run's group closes. One write at a time, in
//   the order the songs finished, while the queue goes on with the next song. A song counts
//   as done once its write has ended, so the group closes only when every song is written.
import { dropped, type Logger } from '../host/log'
import {
  currentDatabase,
  type AlbumRepository,
  type ArtistRepository,
  type AudioRepository,
  formatDuration,
  type AlbumRecord,
  type ArtistRecord,
  type AudioRecord,
  type Database,
} from '../library-db'
import { ConfigKey, type AccountInfo, type ConfigMap } from '../core/config'
import { add_missing_album, add_missing_artists, library_repositories, type LibraryRepositories } from './library_writes'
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

// Where a run writes: the repositories, the database open when the run began, and the library's
// open database at each call.
export interface RunLibrary extends LibraryRepositories {
  database: Database | null
  openDatabase: () => Database | null
}

// The library as it is open now, for a run that begins now.
export function run_library(): RunLibrary {
  return { ...library_repositories(), database: currentDatabase(), openDatabase: currentDatabase }
}

export interface ScrapeServiceDeps extends RunLibrary {
  audioInfoService: FileNameParser
  metadataService: MetadataApi
  scrapeClient: Pick<CatalogueApi, 'scraping'>
  syncStore: SyncCounters
  configStore: { config: ConfigMap }
  log: Logger
  now?: () => number
  // How long a finished song may wait for others to be written with it.
  writeWithinMs?: number
}

// Songs read in one lookup, and written in one write at most.
export const LOOKUP_AHEAD = 100
export const WRITE_BATCH = 100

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
  // Ids of the songs submitted, in queue order, and how many of their tasks have begun.
  private readonly m_submitted: string[] = []
  private m_begun = 0
  // Looked up ahead of their tasks: whether the library held them then.
  private readonly m_known = new Map<string, boolean>()
  // Finished, waiting to be written; and every song this run has written or will write.
  private m_waiting: AudioRecord[] = []
  private readonly m_written = new Set<string>()
  private m_writing: Promise<void> = Promise.resolve()
  private m_write_timer: ReturnType<typeof setTimeout> | undefined

  constructor(private readonly deps: ScrapeServiceDeps) {
    this.audioRepository = deps.audioRepository
    this.albumRepository = deps.albumRepository
    this.artistRepository = deps.artistRepository
    this.audioInfoService = deps.audioInfoService
    this.metadataService = deps.metadataService
    this.scrapeClient = deps.scrapeClient
    this.syncStore = deps.syncStore
    this.configStore = deps.configStore
  }

  // True while the database this run started on is still the open one.
  get attached(): boolean {
    return this.deps.database !== null && this.deps.openDatabase() === this.deps.database
  }

  private now(): number {
    return this.deps.now?.() ?? Date.now()
  }

  // Opens the run's scan group once the optional action has run.
  submitDoBeforeTask(action?: () => Promise<void> | void): void {
    this.submit_group_task(action, () => this.syncStore.taskGroupCntIncrement())
  }

  submitScrapeTask(song: AudioRecord): void {
    this.syncStore.taskCntIncrement()
    this.m_submitted.push(song.id)
    this.queue.push(() => this.scrape(song))
  }

  // Closes the run's scan group once the optional action has run; queued behind every song
  // submitted before it, and closed once they are all written.
  submitDoAfterTask(action?: () => Promise<void> | void): void {
    this.submit_group_task(action, () => this.syncStore.taskGroupCntDecrement(), () => this.write_waiting())
  }

  // Queues the action, if any, followed by the group count change even when the action fails.
  private submit_group_task(
    action: (() => Promise<void> | void) | undefined,
    count: () => void,
    before: () => Promise<void> = async () => {},
  ): void {
    this.queue.push(async () => {
      try {
        await before()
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
    merge_found(song, album, artists, candidate)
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

  // The scrape task of one song. It always ends by counting the song as done: at once, or
  // once its write has ended.
  private async scrape(song: AudioRecord): Promise<void> {
    const at = this.m_begun++
    let written = false
    try {
      if (!this.attached) return
      if (await this.stored_before(song, at)) return
      this.deps.log.info(ScrapeLog.notInLibrary(song.fileName))

      let candidate: MetadataCandidate | null = null
      let artists: ArtistRecord[] | null = null
      let album: AlbumRecord | null = null
      try {
        const info = await this.audioInfoService.info(song.fileName)
        const artist = info.isInferred ? info.inferredArtist : info.artist
        this.deps.log.info(ScrapeLog.parsed(info.songName, artist))
        const query = { songName: info.songName, artist }

        candidate = await this.metadataService.fetchAudioMetadata(query)
        if (!candidate) {
          candidate = await this.scrapeClient.scraping(query)
          await report_candidate(this.metadataService, candidate)
        }

        const now = this.now()
        const accountId = account_id(this.configStore.config)
        artists = artist_records(candidate, accountId, now)
        await this.saveArtists(artists)
        album = album_record(candidate, account_id(this.configStore.config), now)
        await this.saveAlbum(album)
      } catch (error) {
        this.deps.log.info(ScrapeLog.metadataError + error_json(error))
      }
      merge_found(song, album, artists, candidate)
      if (!this.attached) return
      this.write_later(song)
      written = true
    } finally {
      if (!written) this.syncStore.taskCntDecrement()
    }
  }

  // Whether the library held the song (or this run has it) when its task began; the songs
  // queued behind it are looked up in the same read.
  private async stored_before(song: AudioRecord, at: number): Promise<boolean> {
    if (this.m_written.has(song.id)) return true
    if (!this.m_known.has(song.id)) {
      const ids = this.m_submitted.slice(at, at + LOOKUP_AHEAD).filter((id) => !this.m_known.has(id))
      this.require_attached()
      const stored = await this.audioRepository.queryAudiosExisting(ids)
      for (const id of ids) this.m_known.set(id, stored.has(id))
    }
    const stored = this.m_known.get(song.id) === true
    this.m_known.delete(song.id)
    return stored
  }

  private write_later(song: AudioRecord): void {
    this.m_waiting.push(song)
    this.m_written.add(song.id)
    // This task is the queue's last: nothing would come to fill the batch soon.
    if (this.m_waiting.length >= WRITE_BATCH || this.queue.pending <= 1) void this.write_waiting()
    else if (this.m_waiting.length === 1)
      this.m_write_timer = setTimeout(() => void this.write_waiting(), this.deps.writeWithinMs ?? 1000)
  }

  // Writes the songs waiting, after the write before; resolves once they are written.
  private write_waiting(): Promise<void> {
    clearTimeout(this.m_write_timer)
    this.m_write_timer = undefined
    const songs = this.m_waiting
    this.m_waiting = []
    if (songs.length === 0) return this.m_writing
    this.m_writing = this.m_writing.then(async () => {
      try {
        // Once another database is open, the songs of this run are not written into it.
        if (this.attached) await this.audioRepository.addNewAudios(songs)
      } catch (error) {
        // As a failed task: the songs are not stored and still count as done.
        dropped('任务失败：')(error)
      } finally {
        for (let i = 0; i < songs.length; i++) this.syncStore.taskCntDecrement()
      }
    })
    return this.m_writing
  }

  private require_attached(): void {
    if (!this.attached) throw new DetachedRun()
  }
}

// Merges what was found into the song: the artists' names and ids, the album's id, name and
// picture, the candidate's title, track number, length and catalogue ids.
function merge_found(
  song: AudioRecord,
  album: AlbumRecord | null,
  artists: ArtistRecord[] | null,
  candidate: MetadataCandidate | null,
): void {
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
}

// The run's database is no longer the open one.
export class DetachedRun extends Error {
  constructor() {
    super('媒体库已切换，本次扫描不再写入')
  }
}
