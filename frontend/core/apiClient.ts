// The shared `apiClient`: the back-end client over the store "config" and the native log.
import { dropped, type Logger } from '../host/log'
import { ApiClient, type AuthSource, type FetchLike, type RequestOptions } from './backend'
import { ConfigKey, type AccountAuth } from './config'
import type { ConfigStore } from './configStore'
import { useConfigStore } from './configStore'
import { endpoints } from './endpoints'

// "account.auth" as the store "config" holds it at the moment of each call.
export function config_store_auth(store: () => ConfigStore): AuthSource {
  return {
    get: () => (store().config[ConfigKey.accountAuth] as AccountAuth | null | undefined) ?? null,
    set(auth) {
      // Memory changes now; a failed write leaves it changed, and the next start asks again.
      store()
        .updateConfig(ConfigKey.accountAuth, auth)
        .catch(dropped('保存账号凭据失败：'))
    },
  }
}

export function create_api_client(options: { log: Logger; fetch?: FetchLike; basicUrl?: string }): ApiClient {
  return new ApiClient(options.basicUrl ?? endpoints().backendBase, {
    auth: config_store_auth(() => useConfigStore()),
    log: options.log,
    fetch: options.fetch,
  })
}

let shared: ApiClient | null = null

// The start-up installs the client before anything asks the back end (tests their own).
export function install_api_client(client: ApiClient | null): void {
  shared = client
}

function current(): ApiClient {
  if (!shared) throw new Error('后端客户端尚未安装')
  return shared
}

export const apiClient = {
  get: <T = unknown>(path: string, options?: RequestOptions) => current().get<T>(path, options),
  post: <T = unknown>(path: string, options?: RequestOptions) => current().post<T>(path, options),
  delete: <T = unknown>(path: string, options?: RequestOptions) => current().delete<T>(path, options),
}

export type SharedApiClient = typeof apiClient
