// The main window's page over the in-memory host and the IndexedDB library, for the views'
// browser tests. Covers are kept in the stand-in file system and shown as blob addresses; the
// test seeds the library and watches playback through `window.corvelinTest`.
import { memory_host } from '../../../host'
import * as library from '../../../library-db'
import { indexeddb_storage } from '../../../library-db/storage_browser'
import type { App } from 'vue'
import AppRoot from '../../../shell/App.vue'
import { set_endpoints, type Endpoints } from '../../../core/endpoints'
import { app_router } from '../../../shell/router'
import { start_main_window } from '../../../shell/entry'
import type { PlayerHooks } from '../../../core/layoutBus'
import { PLAYER_HOOKS } from '../../../core/services'
import { apiClient } from '../../../core/apiClient'
import { CoverCache, idb_cover_index, OBJECT_URL_PATH } from '../../../kit/covers/cover_cache'

declare global {
  interface Window {
    corvelinEndpoints?: Partial<Endpoints>
    corvelinTest?: unknown
  }
}

const host = memory_host()
const played: { hook: string; ids: string[] }[] = []
// Playback's stand-in: the hooks the screens play through, recorded; no player bar.
const playerHooks: PlayerHooks = {
  playAudios: (audios) => void played.push({ hook: 'playAudios', ids: audios.map((a) => a.id) }),
  playWithAudio: (audio) => void played.push({ hook: 'playWithAudio', ids: [audio.id] }),
  add2Playlist: () => {},
  remove: (id) => void played.push({ hook: 'remove', ids: [id] }),
  playingId: () => null,
  forgetLyric: async () => {},
}
const playback = {
  playOrderControllerPlugin: { install: () => {} },
  audioManagerPlugin: { install: (app: App) => void app.provide(PLAYER_HOOKS, playerHooks) },
}
const coverCache = new CoverCache({
  index: idb_cover_index,
  fs: host.fs,
  http: host.http,
  objectUrl: (key) => apiClient.post<string>(OBJECT_URL_PATH, { params: { uri: key } }),
  fileUrl: (path) => URL.createObjectURL(new Blob([host.fs.contents.get(path) as BlobPart], { type: 'image/png' })),
})
set_endpoints(window.corvelinEndpoints ?? {})
const started = start_main_window({ host, storage: indexeddb_storage, root: AppRoot, coverCache, playback })
window.corvelinTest = { host, router: app_router(), started, library, played }
