// The one cover cache of the page, over the host and the back-end client; the start-up provides
// it to the application, and components read it through use_cover_cache().
import type { InjectionKey } from 'vue'
import type { Host } from '../../host'
import type { SharedApiClient } from '../../core/apiClient'
import { use_service } from '../../core/services'
import { CoverCache, idb_cover_index, OBJECT_URL_PATH } from './cover_cache'

// Dark cover (a static file under a fixed name): shown while a cover loads and after a failure.
export const LOADING_COVER = '/assets/images/default_cover.png'

export const COVER_CACHE: InjectionKey<CoverCache> = Symbol('coverCache')

export function create_cover_cache(host: Host, apiClient: SharedApiClient): CoverCache {
  return new CoverCache({
    index: idb_cover_index,
    fs: host.fs,
    http: host.http,
    objectUrl: (key) => apiClient.post<string>(OBJECT_URL_PATH, { params: { uri: key } }),
  })
}

export const use_cover_cache = (): CoverCache => use_service(COVER_CACHE)
