// The song context menu and the two list actions every song list shares.
import {
  AudioRepository,
  FavoriteRepository,
  PlayListRepository,
  type AudioRecord,
  type FavoriteRecord,
} from '../../library-db'
import type { ContextMenu } from '../../host/window'
import type { PlayerHooks } from '../../core/layoutBus'
import { SongMenuId, song_menu_items } from './songs'
import { dropped } from '../../host/log'

export interface SongActionDeps {
  menu: ContextMenu
  playerHooks: PlayerHooks
  // Goes to the metadata editor for the song.
  openEditor(audioId: string): void
  now?: () => number
}

// Appends the whole song record to the playlist and stores it; no message.
export async function addAudioToFavorite(favorite: FavoriteRecord, audio: AudioRecord, now = Date.now()): Promise<void> {
  favorite.updateTime = now
  favorite.audios = [...(favorite.audios ?? []), toRaw(audio)]
  await new FavoriteRepository().modifyFavorite(favorite)
}

// Deletes the song's document (a deletion replication pushes), its queue entry, then takes it
// out of the queue; each step after the previous one, stopping at the first failure.
export async function deleteAudio(audio: AudioRecord, playerHooks: Pick<PlayerHooks, 'remove'>): Promise<void> {
  await new AudioRepository().removeAudio(audio)
  await new PlayListRepository().removeById(audio.id)
  await playerHooks.remove(audio.id)
}

// Opens the menu at the pointer with states read just before, and runs the chosen item.
// Failures report nothing.
export async function showAudioContextMenu(audio: AudioRecord, deps: SongActionDeps): Promise<void> {
  const { playerHooks } = deps
  try {
    const [favorites, liked] = await Promise.all([
      new FavoriteRepository().queryFavorites(),
      new AudioRepository().queryTopPicks(),
    ])
    const items = song_menu_items(audio, {
      playingId: playerHooks.playingId(),
      favorites,
      likedIds: new Set(liked.map((song) => song.id)),
    })
    const choice = await deps.menu.popup(items)
    if (!choice) return
    switch (choice) {
      case SongMenuId.play:
        return playerHooks.playWithAudio(audio)
      case SongMenuId.nextPlay:
        return playerHooks.add2Playlist(audio, true)
      case SongMenuId.addToPlaylist:
        return playerHooks.add2Playlist(audio)
      case SongMenuId.remove:
        return await deleteAudio(audio, playerHooks)
      case SongMenuId.addToTopPick:
        return await new AudioRepository().modifyTopPick(audio)
      case SongMenuId.edit:
        return deps.openEditor(audio.id)
      default: {
        const favorite = favorites.find((candidate) => candidate.id === choice)
        if (favorite) await addAudioToFavorite(favorite, audio, (deps.now ?? Date.now)())
      }
    }
  } catch (error) {
    // The menu's actions report nothing on failure.
    dropped('歌曲菜单操作失败：')(error)
  }
}

// Records shown by Vue are proxies; a stored copy must be the plain record.
function toRaw<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T
}
