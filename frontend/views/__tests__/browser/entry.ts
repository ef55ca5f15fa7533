// The main window's page over the in-memory host and the IndexedDB library, for the views'
// browser tests. Covers are kept in the stand-in file system and shown as blob addresses; the
// test seeds the library and watches playback through `window.corvelinTest`.
import { memory_host } from '../../../host'
import * as library from '../../../library-db'
import { indexeddb_storage } from '../../../library-db/storage_browser'
import App from '../../../shell/App.vue'
import { set_endpoints, type Endpoints } from '../../../core/endpoints'
import { app_router } from '../../../shell/router'
import { start_main_window } from '../../../shell/entry'
import { playerHooks } from '../../../core/layoutBus'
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
playerHooks.playAudios = (audios) => played.push({ hook: 'playAudios', ids: (audios as { id: string }[]).map((a) => a.id) })
playerHooks.playWithAudio = (audio) => played.push({ hook: 'playWithAudio', ids: [(audio as { id: string }).id] })
playerHooks.remove = (id) => void played.push({ hook: 'remove', ids: [id] })
const coverCache = new CoverCache({
  index: idb_cover_index,
  fs: host.fs,
  http: host.http,
  objectUrl: (key) => apiClient.post<string>(OBJECT_URL_PATH, { params: { uri: key } }),
  fileUrl: (path) => URL.createObjectURL(new Blob([host.fs.contents.get(path) as BlobPart], { type: 'image/png' })),
})
set_endpoints(window.corvelinEndpoints ?? {})
const started = start_main_window({ host, storage: indexeddb_storage, root: App, coverCache })
window.corvelinTest = { host, router: app_router(), started, library, played }
