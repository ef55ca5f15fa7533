// The metadata clients and the scrape service as the program uses them: the hosts of the
// endpoints record, the shared `apiClient`, the stores "config" and "syncStore", the host's log.
// Stores are read when called, so these are made from components and scanners, after start-up.
import { apiClient } from '../core/apiClient'
import { ConfigKey } from '../core/config'
import { useConfigStore } from '../core/configStore'
import { endpoints } from '../core/endpoints'
import { current_host } from '../core/hostContext'
import type { Host } from '../host'
import type { ScanDeps } from './scanner'
import { AudioInfoService } from './metadata/audio_info_service'
import { MetadataService } from './metadata/metadata_service'
import { ScrapeClient } from './metadata/scrape_client'
import { ScrapeService, type ScrapeServiceDeps } from './scrape_service'
import { useSyncStore } from './sync_store'

export function audio_info_service(): AudioInfoService {
  const configStore = useConfigStore()
  return new AudioInfoService({
    host: () => endpoints().chatCompletion,
    key: () => configStore.config[ConfigKey.chatCompletionKey] as string | null | undefined,
  })
}

export function metadata_service(): MetadataService {
  return new MetadataService({ apiClient })
}

export function scrape_client(): ScrapeClient {
  return new ScrapeClient({
    hosts: () => {
      const e = endpoints()
      return { request: e.catalogueRequest, lyric: e.catalogueLyric, web: e.catalogueWebHost }
    },
    log: current_host().log,
  })
}

// A scrape service for one scanner run, tied to the library database open now.
export function new_scrape_service(overrides: Partial<ScrapeServiceDeps> = {}): ScrapeService {
  return new ScrapeService({
    audioInfoService: audio_info_service(),
    metadataService: metadata_service(),
    scrapeClient: scrape_client(),
    syncStore: useSyncStore(),
    configStore: useConfigStore(),
    log: current_host().log,
    ...overrides,
  })
}

// What a scanner started in the program is made with: the host's log, the store "config" and a
// scrape service of its own run.
export function scan_deps(host: Host): ScanDeps {
  return { log: host.log, configStore: useConfigStore(), scrapeService: new_scrape_service({ log: host.log }) }
}
