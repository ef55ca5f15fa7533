// The real drive clients over the store "config", the back-end client they are given and the
// hosts of the endpoints record. Each call of a factory makes a fresh client; the clients of one drive
// share that drive's tokens (and so its one refresh in flight).
import type { Logger } from '../host/log'
import { ConfigKey } from '../core/config'
import { useConfigStore } from '../core/configStore'
import { endpoints } from '../core/endpoints'
import { AliyunDriveClient, AliyunPath } from './aliyun_api'
import { BaiduDriveClient, BaiduPath } from './baidu_api'
import { DriveTokens, type BackendPoster, type DriveAuth, type DriveTokenDeps, type FetchLike, type Sleep } from './drive_http'
import type { DriveClients } from './types'

export interface DriveClientOptions {
  fetch?: FetchLike
  log: Logger
  backend: BackendPoster
  sleep?: Sleep
  timeLimitMs?: number
}

function config_tokens(
  key: string,
  label: string,
  paths: DriveTokenDeps['paths'],
  options: DriveClientOptions,
  log: Logger,
): DriveTokens {
  return new DriveTokens({
    label,
    paths,
    read: () => (useConfigStore().config[key] as DriveAuth | null | undefined) ?? null,
    write: (auth) => useConfigStore().updateConfig(key, auth),
    signedIn: () => !!useConfigStore().config[ConfigKey.accountAuth],
    backend: options.backend,
    log,
  })
}

export function create_drive_clients(options: DriveClientOptions): DriveClients {
  const log = options.log
  const aliyunTokens = config_tokens(
    ConfigKey.aliyunAuth,
    'aliyun',
    { signedIn: AliyunPath.refreshSignedIn, guest: AliyunPath.refreshGuest },
    options,
    log,
  )
  const baiduTokens = config_tokens(
    ConfigKey.baiduAuth,
    'baidu',
    { signedIn: BaiduPath.refreshSignedIn, guest: BaiduPath.refreshGuest },
    options,
    log,
  )
  return {
    aliyun: () =>
      new AliyunDriveClient({
        apiHost: endpoints().aliyunApi,
        tokens: aliyunTokens,
        log,
        fetch: options.fetch,
        sleep: options.sleep,
        timeLimitMs: options.timeLimitMs,
      }),
    baidu: () =>
      new BaiduDriveClient({
        apiHost: endpoints().baiduApi,
        userAgent: endpoints().baiduUserAgent,
        tokens: baiduTokens,
        log,
        fetch: options.fetch,
        sleep: options.sleep,
        timeLimitMs: options.timeLimitMs,
      }),
  }
}
