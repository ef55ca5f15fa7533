// The record shapes stored in the library and their initial values.

export type AudioFrom = 'ALIYUN_DRIVE' | 'LOCAL_FILE_SYSTEM' | 'BAIDU_DRIVE' | 'WEBDAV_DRIVE' | 'OOF_DRIVE' | 'NONE';
export type TagKind = 'invalid' | 'aliyun' | 'local' | 'baidu' | 'webdav' | 'oof';

export const DEFAULT_COVER = 'images/default_cover.png';
export const UNKNOWN_TEXT = '未知';

// One song: in "s1.audios", copied into "s1.playlist" (the queue) and into
// a user playlist's `audios`. Times are ms since the epoch, `duration`
// whole seconds, `size` bytes.
export interface AudioRecord {
  id: string;
  uid: string;
  fileName: string;
  songName: string;
  path: string;
  albumId?: string;
  albumName: string;
  albumImg: string;
  artistIds?: string;
  artistNames: string;
  size: number;
  // A number for Baidu Netdisk, whose listing gives numeric file ids.
  fileId: string | number;
  driveId?: string;
  fileExt: string;
  audioFrom: AudioFrom;
  tags: TagKind[];
  duration: number;
  durationFmt: string;
  createTime: number;
  updateTime: number;
  hasMetadata: boolean;
  playCount: number;
  // -1 when not liked, otherwise the ms at which it was liked.
  topPick: number;
  indexAlbum?: number;
  songId?: string;
  extId?: string;
}

export interface AlbumRecord {
  id: string;
  uid: string;
  albumId: string;
  albumName: string;
  albumImg: string;
  artistName: string;
  artistId: string;
  albumRelease: string;
  createTime: number;
  // Equal to createTime: album records are created once.
  updateTime: number;
}

export interface ArtistRecord {
  id: string;
  uid: string;
  artistId: string;
  artistName: string;
  artistImg: string;
  createTime: number;
  updateTime: number;
}

// A user playlist; `audios` holds whole copies of the songs as they were
// when added.
export interface FavoriteRecord {
  id: string;
  uid: string;
  favoriteId: string;
  favoriteName: string;
  cover: string;
  order: number;
  audios: AudioRecord[];
  createTime: number;
  updateTime: number;
}

// A queue entry in "s1.playlist" is a full copy of the song's record.
export type QueueEntry = AudioRecord;

// seconds to "mm:ss", each part at least two digits (3725 gives "62:05").
// A song length worth keeping: a positive number of seconds (0, the new-song default, is none).
export function has_duration(duration: unknown): boolean {
  return typeof duration === 'number' && Number.isFinite(duration) && duration > 0;
}

export function formatDuration(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  const minutes = Math.floor(whole / 60);
  return `${String(minutes).padStart(2, '0')}:${String(whole % 60).padStart(2, '0')}`;
}

export interface ScannedFile {
  id: string;
  uid: string;
  fileName: string;
  path: string;
  size: number;
  fileId: string | number;
  driveId?: string;
  fileExt: string;
  audioFrom: AudioFrom;
  tag: TagKind;
}

// The record a scanner makes for a newly found file: no album id, artist
// ids, track number, song ids until metadata is found.
export function newAudioRecord(file: ScannedFile, now: number): AudioRecord {
  const record: AudioRecord = {
    id: file.id,
    uid: file.uid,
    fileName: file.fileName,
    songName: file.fileName,
    path: file.path,
    albumName: UNKNOWN_TEXT,
    albumImg: DEFAULT_COVER,
    artistNames: UNKNOWN_TEXT,
    size: file.size,
    fileId: file.fileId,
    fileExt: file.fileExt,
    audioFrom: file.audioFrom,
    tags: [file.tag],
    duration: 0,
    durationFmt: '00:00',
    createTime: now,
    updateTime: now,
    hasMetadata: false,
    playCount: 0,
    topPick: -1,
  };
  if (file.driveId !== undefined) record.driveId = file.driveId;
  return record;
}

export interface NewFavorite {
  uid: string;
  favoriteId: string;
  favoriteName: string;
}

export function newFavoriteRecord(favorite: NewFavorite, now: number): FavoriteRecord {
  return {
    id: `u${favorite.uid}:${favorite.favoriteId}`,
    uid: favorite.uid,
    favoriteId: favorite.favoriteId,
    favoriteName: favorite.favoriteName,
    cover: DEFAULT_COVER,
    order: now,
    audios: [],
    createTime: now,
    updateTime: now,
  };
}

// Shown when nothing plays.
export const notPlayingAudio: AudioRecord = Object.freeze({
  id: '-1',
  uid: '-1',
  fileName: '',
  songName: '未在播放',
  path: '',
  albumName: '',
  albumImg: DEFAULT_COVER,
  artistNames: '',
  size: 0,
  fileId: '',
  fileExt: '',
  audioFrom: 'NONE',
  tags: [],
  duration: 0,
  durationFmt: '00:00',
  createTime: 0,
  updateTime: 0,
  hasMetadata: false,
  playCount: 0,
  topPick: -1,
}) as AudioRecord;
