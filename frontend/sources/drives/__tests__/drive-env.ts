// One test's world for the drive clients: the store "config" over in-memory stores, the stand-in
// back end and both stand-in drives on 127.0.0.1, the real client factories pointed at them.
import { createPinia, setActivePinia } from 'pinia'
import { MemoryCredentialStore } from '../../../host/credentials'
import { MemoryLogger } from '../../../host/log'
import { MemoryKeyValueStoreOpener } from '../../../host/store'
import { create_api_client } from '../../../core/apiClient'
import { ConfigKey, ConfigPersistence, install_config_persistence, loadConfig } from '../../../core/config'
import { useConfigStore, type ConfigStore } from '../../../core/configStore'
import { reset_endpoints, set_endpoints } from '../../../core/endpoints'
import { StandInBackend } from '../../../shell/__tests__/standin-backend'
import { AliyunPath } from '../../../drive-api/aliyun_api'
import { BaiduPath } from '../../../drive-api/baidu_api'
import { create_drive_clients } from '../../../drive-api/clients'
import type { Sleep } from '../../../drive-api/drive_http'
import type { DriveClients } from '../../../drive-api/types'
import { StandInAliyun, StandInBaidu } from './standin-drives'

export interface DriveEnv {
  backend: StandInBackend
  aliyun: StandInAliyun
  baidu: StandInBaidu
  log: MemoryLogger
  store: ConfigStore
  clients: DriveClients
  // Every secret any party handed out during the test.
  secrets(): string[]
  stop(): Promise<void>
}

export async function drive_env(options: { sleep?: Sleep; timeLimitMs?: number } = {}): Promise<DriveEnv> {
  const backend = await new StandInBackend().start()
  const aliyun = await new StandInAliyun().start()
  const baidu = await new StandInBaidu().start()
  aliyun.serve_refresh(backend, [AliyunPath.refreshSignedIn, AliyunPath.refreshGuest])
  baidu.serve_refresh(backend, [BaiduPath.refreshSignedIn, BaiduPath.refreshGuest])
  set_endpoints({ backendBase: backend.basicUrl, aliyunApi: aliyun.origin, baiduApi: baidu.origin })

  const log = new MemoryLogger()
  const persistence = new ConfigPersistence({ stores: new MemoryKeyValueStoreOpener(), credentials: new MemoryCredentialStore(), log, errorToast: () => {} })
  install_config_persistence(persistence)
  await loadConfig(persistence)
  setActivePinia(createPinia())
  const store = useConfigStore()
  await store.updateConfig(ConfigKey.aliyunAuth, aliyun.auth())
  await store.updateConfig(ConfigKey.baiduAuth, baidu.auth())

  const clients = create_drive_clients({ log, backend: create_api_client({ log }), sleep: options.sleep, timeLimitMs: options.timeLimitMs })
  const seen = new Set<string>()
  const note = () => {
    for (const drive of [aliyun, baidu]) for (const s of [drive.accessToken, drive.refreshToken]) seen.add(s)
  }
  return {
    backend,
    aliyun,
    baidu,
    log,
    store,
    clients,
    secrets() {
      note()
      for (const drive of [aliyun, baidu]) for (let n = 0; n <= drive.refreshes; n += 1) {
        seen.add(`${drive.label}-access-${n}`)
        seen.add(`${drive.label}-refresh-${n}`)
      }
      return [...seen]
    },
    async stop() {
      await Promise.all([backend.stop(), aliyun.stop(), baidu.stop()])
      reset_endpoints()
    },
  }
}

// Fails when any log line holds a token.
export function expect_no_secret_logged(env: DriveEnv): void {
  const text = env.log.messages().join('\n')
  for (const secret of env.secrets()) {
    if (text.includes(secret)) throw new Error(`a log line holds the token ${secret}:\n${text}`)
  }
  if (/access-gone/.test(text)) throw new Error('a log line holds an expired token')
}

// A sleep that records its waits and returns at once.
export function recording_sleep(): { sleep: Sleep; waits: number[] } {
  const waits: number[] = []
  return { waits, sleep: async (ms) => void waits.push(ms) }
}
