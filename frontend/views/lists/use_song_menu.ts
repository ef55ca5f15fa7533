// Glue for a component with song rows: double-click plays, right-click opens the song menu.
import { useRouter } from 'vue-router'
import { current_host } from '../../core/hostContext'
import { playerHooks } from '../../core/layoutBus'
import type { AudioRecord } from '../../library-db'
import { showAudioContextMenu } from './song_actions'

export function use_song_menu() {
  const router = useRouter()
  const host = current_host()
  return {
    play: (song: AudioRecord) => playerHooks.playWithAudio(song),
    openMenu: (song: AudioRecord) =>
      showAudioContextMenu(song, {
        menu: host.menu,
        openEditor: (audioId) => void router.push({ path: '/editor', query: { audioId } }).catch(() => {}),
      }),
  }
}
