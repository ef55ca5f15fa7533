// Glue for a component with song rows: double-click plays, right-click opens the song menu.
import { useRouter } from 'vue-router'
import { current_host } from '../../shell/hostContext'
import { playerHooks } from '../../shell/layout/layoutBus'
import type { AudioRecord } from '../../library-db'
import { showAudioContextMenu } from './song_actions'
import { dropped } from '../../host/log'

export function use_song_menu() {
  const router = useRouter()
  const host = current_host()
  return {
    play: (song: AudioRecord) => playerHooks.playWithAudio(song),
    openMenu: (song: AudioRecord) =>
      showAudioContextMenu(song, {
        menu: host.menu,
        openEditor: (audioId) => void router.push({ path: '/editor', query: { audioId } }).catch(dropped('打开编辑器失败：')),
      }),
  }
}
