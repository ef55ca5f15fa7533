// The metadata clients and the scrape service as the program uses them: the hosts of the
// endpoints record, the back-end client and the log their caller passes (read from the
// provided services), the stores "config" and "syncStore". Stores are read when called, so
// these are made from components and scanners, after start-up.
import type { SharedApiClient } from '../core/apiClient'
import { ConfigKey } from '../core/config'
import { useConfigStore } from '../core/configStore'
import { endpoints } from '../core/endpoints'
import type { Logger } from '../host/log'
import type { ScanDeps } from './scanner'
import { AudioInfoService } from './metadata/audio_info_service'
import { MetadataService } from './metadata/metadata_service'
import { ScrapeClient } from './metadata/scrape_client'
import { run_library, ScrapeService } from './scrape_service'
import { useSyncStore } from './sync_store'

// What the sources' services are made over.
export interface SourceServices {
  log: Logger
  apiClient: SharedApiClient
}

export function audio_info_service(): AudioInfoService {
  const configStore = useConfigStore()
  return new AudioInfoService({
    host: () => endpoints().chatCompletion,
    key: () => configStore.config[ConfigKey.chatCompletionKey] as string | null | undefined,
  })
}

export function metadata_service(apiClient: SharedApiClient): MetadataService {
  return new MetadataService({ apiClient })
}

export function scrape_client(log: Logger): ScrapeClient {
  return new ScrapeClient({
    hosts: () => {
      const e = endpoints()
      return { request: e.catalogueRequest, lyric: e.catalogueLyric, web: e.catalogueWebHost }
    },
    log,
  })
}

// A scrape service for one scanner run, tied to the library database open now.
export function new_scrape_service(services: SourceServices): ScrapeService {
  return new ScrapeService({
    ...run_library(),
    audioInfoService: audio_info_service(),
    metadataService: metadata_service(services.apiClient),
    scrapeClient: scrape_client(services.log),
    syncStore: useSyncStore(),
    configStore: useConfigStore(),
    log: services.log,
  })
}

// What a scanner started in the program is made with: the log, the store "config" and a
// scrape service of its own run.
export function scan_deps(services: SourceServices): ScanDeps {
  return { log: services.log, configStore: useConfigStore(), scrapeService: new_scrape_service(services) }
}
