// The services every room reaches, each provided once by the root application at start-up (the
// player hooks by playback's plugin) and read in components through its use_…() function. A component made outside the application,
// or a service the root did not provide, fails at once instead of reaching for a default.
import { hasInjectionContext, inject, type App, type InjectionKey } from 'vue'
import type { Host } from '../host'
import type { SharedApiClient } from './apiClient'
import type { LayoutBus, PlayerHooks } from './layoutBus'

export const HOST: InjectionKey<Host> = Symbol('host')
export const API_CLIENT: InjectionKey<SharedApiClient> = Symbol('apiClient')
export const PLAYER_HOOKS: InjectionKey<PlayerHooks> = Symbol('playerHooks')
export const LAYOUT_BUS: InjectionKey<LayoutBus> = Symbol('layoutBus')

// Reads a provided service; only in a component's set-up (or the application's own context).
export function use_service<T>(key: InjectionKey<T>): T {
  const found = hasInjectionContext() ? inject(key, null) : null
  if (found === null) throw new Error(`服务未提供：${key.description ?? String(key)}`)
  return found
}

// Whether the root provided a service at all, for a part that is drawn only beside it.
export function is_provided<T>(key: InjectionKey<T>): boolean {
  return hasInjectionContext() && inject(key, null) !== null
}

export const use_host = (): Host => use_service(HOST)
export const use_api_client = (): SharedApiClient => use_service(API_CLIENT)
export const use_player_hooks = (): PlayerHooks => use_service(PLAYER_HOOKS)
export const use_layout_bus = (): LayoutBus => use_service(LAYOUT_BUS)

export interface CoreServices {
  host: Host
  apiClient: SharedApiClient
  layoutBus: LayoutBus
}

export function provide_core_services(app: App, services: CoreServices): void {
  app.provide(HOST, services.host)
  app.provide(API_CLIENT, services.apiClient)
  app.provide(LAYOUT_BUS, services.layoutBus)
}
