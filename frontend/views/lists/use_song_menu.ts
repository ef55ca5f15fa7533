// Glue for a component with song rows: double-click plays, right-click opens the song menu.
import { useRouter } from 'vue-router'
import { to_screen } from '../../core/routes'
import { use_host, use_player_hooks } from '../../core/services'
import type { AudioRecord } from '../../library-db'
import { showAudioContextMenu } from './song_actions'
import { dropped } from '../../host/log'

export function use_song_menu() {
  const router = useRouter()
  const host = use_host()
  const playerHooks = use_player_hooks()
  return {
    play: (song: AudioRecord) => playerHooks.playWithAudio(song),
    openMenu: (song: AudioRecord) =>
      showAudioContextMenu(song, {
        menu: host.menu,
        playerHooks,
        openEditor: (audioId) => void router.push(to_screen('/editor', { audioId })).catch(dropped('打开编辑器失败：')),
      }),
  }
}
