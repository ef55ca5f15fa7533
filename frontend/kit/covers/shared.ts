// The one cover cache of the page, over the host and the back-end client the start-up installed.
import { apiClient } from '../../core/apiClient'
import { current_host } from '../../core/hostContext'
import { CoverCache, idb_cover_index, OBJECT_URL_PATH } from './cover_cache'

// Dark cover (a static file under a fixed name): shown while a cover loads and after a failure.
export const LOADING_COVER = '/assets/images/default_cover.png'

let shared: CoverCache | null = null

export function install_cover_cache(cache: CoverCache | null): void {
  shared = cache
}

export function cover_cache(): CoverCache {
  if (!shared) {
    const host = current_host()
    shared = new CoverCache({
      index: idb_cover_index,
      fs: host.fs,
      http: host.http,
      objectUrl: (key) => apiClient.post<string>(OBJECT_URL_PATH, { params: { uri: key } }),
    })
  }
  return shared
}
