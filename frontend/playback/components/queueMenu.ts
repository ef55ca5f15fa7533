// The queue drawer's native menu: its items for one row, and the choice as an action.
import type { MenuItem } from '../../host/window'
import type { AudioRecord, FavoriteRecord } from '../../library-db/records'

export const FAVORITE_PREFIX = 'favorite:'

// A user playlist that holds the song already is shown, but cannot be chosen.
export function queue_menu_items(favorites: FavoriteRecord[], audio: AudioRecord): MenuItem[] {
  return [
    { id: 'play', text: '播放' },
    {
      text: '添加到',
      items: favorites.map((favorite) => ({
        id: FAVORITE_PREFIX + favorite.id,
        text: favorite.favoriteName,
        enabled: !favorite.audios.some((entry) => entry.id === audio.id),
      })),
    },
    { separator: true },
    { id: 'remove', text: '删除' },
    { id: 'removeAll', text: '清空播放列表' },
  ]
}

// Appends a copy of the song to the playlist and saves it.
export async function addAudioToFavorite(
  favorite: FavoriteRecord,
  audio: AudioRecord,
  repository: { modifyFavorite(favorite: FavoriteRecord): Promise<void> },
  now: () => number = Date.now,
): Promise<void> {
  favorite.updateTime = now()
  favorite.audios.push(JSON.parse(JSON.stringify(audio)) as AudioRecord)
  await repository.modifyFavorite(favorite)
}
