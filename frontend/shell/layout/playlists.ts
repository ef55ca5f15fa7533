// The sidebar's user playlists: the name rule, new records, and create, rename, remove,
// reorder and reload through the repository and the store "favoriteStore".
import { v7 as uuidv7 } from 'uuid'
import { FAVORITES, appBus, collection, type FavoriteRecord, type ListenerToken } from '../../library-db'
import { DEFAULT_COVER } from '../../library-db/records'
import { dropped } from '../../host/log'

// Not starting with a dot; 1 to 13 characters; no \ / : * ? " < > | @ # nor white space.
export const PLAYLIST_NAME_PATTERN = /^(?!\.)[^\\/:*?"<>|@#\s]{1,13}$/u

export const PlaylistText = {
  label: '歌单名',
  createTitle: '新建歌单',
  create: '创建',
  cancel: '取消',
  invalid: '无效歌单名',
  created: '歌单创建成功',
  renameTitle: '重命名歌单',
  rename: '重命名',
  renamed: '重命名成功',
} as const

export function valid_playlist_name(name: string): boolean {
  return PLAYLIST_NAME_PATTERN.test(name)
}

export interface FavoriteRepositoryLike {
  queryFavorites(): Promise<FavoriteRecord[]>
  addFavorite(favorite: FavoriteRecord): Promise<void>
  modifyFavorite(favorite: FavoriteRecord): Promise<void>
  removeFavorite(favorite: Pick<FavoriteRecord, 'id'>): Promise<void>
  batchModifyFavorite(favorites: Pick<FavoriteRecord, 'id' | 'order'>[]): Promise<void>
}

export interface PlaylistsDeps {
  repository: FavoriteRepositoryLike
  favorites: () => FavoriteRecord[]
  accountId: () => string
  now?: () => number
  newId?: () => string
}

export function new_playlist(accountId: string, name: string, now: number, favoriteId: string): FavoriteRecord {
  return {
    id: `u${accountId}:${favoriteId}`,
    uid: accountId,
    favoriteId,
    favoriteName: name,
    cover: DEFAULT_COVER,
    order: now,
    audios: [],
    createTime: now,
    updateTime: now,
  }
}

export class Playlists {
  constructor(private readonly m_deps: PlaylistsDeps) {}

  private now(): number {
    return (this.m_deps.now ?? Date.now)()
  }

  async reload(): Promise<void> {
    const stored = await this.m_deps.repository.queryFavorites()
    const list = this.m_deps.favorites()
    list.splice(0, list.length, ...stored)
  }

  // The list changes only once the database has taken the new playlist.
  async create(name: string): Promise<FavoriteRecord> {
    if (!valid_playlist_name(name)) throw new Error(PlaylistText.invalid)
    const favoriteId = (this.m_deps.newId ?? (() => uuidv7().replace(/-/g, '')))()
    const record = new_playlist(this.m_deps.accountId(), name, this.now(), favoriteId)
    await this.m_deps.repository.addFavorite(record)
    this.m_deps.favorites().unshift(record)
    return record
  }

  // The new name shows at once; saving follows.
  async rename(favorite: FavoriteRecord, name: string): Promise<void> {
    if (!valid_playlist_name(name)) throw new Error(PlaylistText.invalid)
    favorite.favoriteName = name
    favorite.updateTime = this.now()
    await this.m_deps.repository.modifyFavorite(favorite)
  }

  async remove(favorite: FavoriteRecord): Promise<void> {
    await this.m_deps.repository.removeFavorite(favorite)
    const list = this.m_deps.favorites()
    const at = list.findIndex((f) => f.id === favorite.id)
    if (at >= 0) list.splice(at, 1)
  }

  // After a drag the list is in its new order: the top one gets the highest order value, so
  // that the order-descending query gives the same list after a restart.
  async saveOrder(): Promise<void> {
    const list = this.m_deps.favorites()
    const now = this.now()
    list.forEach((favorite, position) => {
      favorite.order = list.length - 1 - position
      favorite.updateTime = now
    })
    await this.m_deps.repository.batchModifyFavorite(list.map(({ id, order }) => ({ id, order })))
  }
}

// Keeps the list filled from the favorites collection of whichever database is open: the
// change listener follows the database on "dbChange" and goes when stopped.
export class PlaylistWatcher {
  private m_token: ListenerToken | null = null
  private readonly m_onDbChange = () => this.attach()

  constructor(private readonly m_reload: () => void) {}

  start(): void {
    this.attach()
    appBus.on('dbChange', this.m_onDbChange)
  }

  stop(): void {
    appBus.off('dbChange', this.m_onDbChange)
    this.m_token?.remove()
    this.m_token = null
  }

  private attach(): void {
    this.m_token?.remove()
    this.m_token = null
    try {
      this.m_token = collection(FAVORITES).addChangeListener(() => this.m_reload())
    } catch (error) {
      // No database open yet; the next "dbChange" attaches.
      dropped('监听歌单变化失败：')(error)
      return
    }
    this.m_reload()
  }
}
