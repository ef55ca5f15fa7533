// The main window's page with playback over the in-memory host (the memory player stands in
// for the engine); the test reaches them through `window.corvelinTest`.
import { start_memory_page } from '../../../shell/__tests__/browser/memory_page'
import { install_drive_clients } from '../../../sources/drives'
import { playback, playback_plugin } from '../..'
import { usePlayerStore, usePlaylistStore } from '../../stores'

const no_drive = () => {
  throw new Error('no drive in this page')
}
install_drive_clients({ aliyun: no_drive, baidu: no_drive })
const { host, started } = start_memory_page((memory) => [playback_plugin(memory)])
window.corvelinTest = {
  host,
  started,
  playback: () => playback(),
  playerStore: () => usePlayerStore(),
  playlistStore: () => usePlaylistStore(),
}
