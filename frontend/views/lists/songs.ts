// What every song list of the library views shares: tag chips, artist links, the song context
// menu's items and the liked list's merge.
import type { ChangeBatch } from '../../library-db'
import type { AudioRecord, FavoriteRecord } from '../../library-db'
import type { MenuItem } from '../../host/window'
import { dropped } from '../../host/log'

export const TAG_KINDS: Record<string, { label: string; color: string }> = {
  invalid: { label: '无效', color: '#FF3B30' },
  aliyun: { label: '阿里云盘', color: '#6A7FFF' },
  local: { label: '本地', color: '#E8B332' },
  baidu: { label: '百度网盘', color: '#06A7FF' },
  webdav: { label: 'WebDAV', color: '#00B569' },
  oof: { label: '115网盘', color: '#224888' },
}

// Any value that is not a known tag kind shows as "invalid".
export function tag_kind(value: unknown): { label: string; color: string } {
  return (typeof value === 'string' && Object.hasOwn(TAG_KINDS, value) ? TAG_KINDS[value] : TAG_KINDS.invalid)
}

export interface ArtistLink {
  artistId: string
  artistName: string
}

// `artistIds` and `artistNames` split at "," and paired by position; none when either is empty.
export function artistFormat(artistIds: string | undefined | null, artistNames: string | undefined | null): ArtistLink[] {
  if (!artistIds || !artistNames) return []
  const ids = artistIds.split(',')
  const names = artistNames.split(',')
  return ids.map((artistId, i) => ({ artistId, artistName: names[i] ?? '' }))
}

// The artist query matches the id anywhere in the joined text ("12" finds "123"); the page
// keeps only songs that name the artist exactly.
export function songs_of_artist<T extends { artistIds?: string }>(songs: T[], artistId: string | undefined): T[] {
  if (!artistId) return []
  return songs.filter((song) => (song.artistIds ?? '').split(',').includes(artistId))
}

export const SongMenuId = {
  play: 'play',
  nextPlay: 'nextPlay',
  addToPlaylist: 'addToPlaylist',
  remove: 'remove',
  addTo: 'addTo',
  addToTopPick: 'addToTopPick',
  edit: 'edit',
} as const

export interface SongMenuState {
  // The song now playing (the queue store's `playing`), if any.
  playingId: string | null
  favorites: FavoriteRecord[]
  likedIds: Set<string>
}

export function song_menu_items(song: Pick<AudioRecord, 'id'>, state: SongMenuState): MenuItem[] {
  return [
    { id: SongMenuId.play, text: '播放' },
    { id: SongMenuId.nextPlay, text: '下一首播放', enabled: state.playingId !== song.id },
    { id: SongMenuId.addToPlaylist, text: '加入播放列表' },
    { id: SongMenuId.remove, text: '删除' },
    {
      id: SongMenuId.addTo,
      text: '添加到',
      items: state.favorites.map((favorite) => ({
        id: favorite.id,
        text: favorite.favoriteName,
        enabled: !(favorite.audios ?? []).some((audio) => audio.id === song.id),
      })),
    },
    { id: SongMenuId.addToTopPick, text: state.likedIds.has(song.id) ? '取消收藏' : '收藏' },
    { id: SongMenuId.edit, text: '编辑' },
  ]
}

// The liked list follows change batches: liked songs not shown go on top, songs no longer
// liked (or deleted) leave. The list is not cut: it has no paging, so a cut song could not
// come back until the view is opened again.
export async function merge_liked(
  items: AudioRecord[],
  batch: ChangeBatch,
  readOne: (id: string) => Promise<AudioRecord | null>,
): Promise<void> {
  for (const change of batch.values()) {
    const at = () => items.findIndex((item) => item.id === change.id)
    if (change.deleted) {
      if (at() >= 0) items.splice(at(), 1)
      continue
    }
    let song: AudioRecord | null
    try {
      song = await readOne(change.id)
    } catch (error) {
      dropped('读取变化的歌曲失败：')(error)
      continue
    }
    if (!song) continue
    if (song.topPick !== -1) {
      if (at() < 0) items.unshift(song)
    } else if (at() >= 0) {
      items.splice(at(), 1)
    }
  }
}

// "YYYY-MM-DD" of a time in ms, in local time.
export function local_date(ms: number | undefined): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return ''
  const date = new Date(ms)
  const pad = (n: number) => String(n).padStart(2, '0')
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`
}
