// Library fixtures the browser tests write into the page's IndexedDB library.
export interface SeedSong {
  id: string
  songName: string
  updateTime: number
  createTime?: number
  playCount?: number | string
  topPick?: number
  artistIds?: string
  artistNames?: string
  albumId?: string
  albumName?: string
  albumImg?: string
  tags?: string[]
  indexAlbum?: number
}

export function song(fields: SeedSong): Record<string, unknown> {
  return {
    uid: 'guest',
    fileName: fields.songName,
    path: '/music',
    albumName: '未知',
    albumImg: 'images/default_cover.png',
    artistNames: '未知',
    size: 1000,
    fileId: fields.id,
    fileExt: 'mp3',
    audioFrom: 'LOCAL_FILE_SYSTEM',
    tags: ['local'],
    duration: 200,
    durationFmt: '03:20',
    createTime: fields.updateTime,
    hasMetadata: false,
    playCount: 0,
    topPick: -1,
    ...fields,
  }
}

// `count` songs "歌曲 1".."歌曲 N", the newest (highest update time) first.
export function songs(count: number, base = 1_700_000_000_000): Record<string, unknown>[] {
  return Array.from({ length: count }, (_, i) =>
    song({ id: `local:${String(i + 1).padStart(4, '0')}`, songName: `歌曲 ${i + 1}`, updateTime: base - i * 1000 }),
  )
}
