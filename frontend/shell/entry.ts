// The main window's start with the real parts: the native host (a stand-in in tests), the
// library database on its storage, replication, the playback plugins and the shell's own.
import type { Component } from 'vue'
import type { Host } from '../host'
import { configureLibraryLog, configureLibraryStorage, openDatabase, type Storage } from '../library-db'
import AppRoot from './App.vue'
import { apiClient } from '../core/apiClient'
import type { FetchLike } from '../core/backend'
import { shell_plugins } from './plugins'
import { start_or_report, type PlaybackPlugins, type Started, type StartupParts } from './startup'
import { create_sync_manager, sync_plugin } from './sync'

export interface MainWindowParts {
  // Where the library lives: IndexedDB in the web view.
  storage: Storage
  // The play-order controller and the audio manager.
  playback: PlaybackPlugins
  host: Host
  root?: Component
  mount?: (app: Started['app']) => void
  fetch?: FetchLike
  userInfoTimeLimitMs?: number
  coverCache?: StartupParts['coverCache']
}

// Resolves with the started application, or with null when the start failed (logged, and told
// to the user in the main window and a dialog, whose answer ends the program).
export function start_main_window(parts: MainWindowParts): Promise<Started | null> {
  const host = parts.host
  configureLibraryStorage(parts.storage)
  configureLibraryLog((message) => host.log.debug(message))
  return start_or_report(host, {
    root: parts.root ?? AppRoot,
    openDatabase: async (accountId) => void (await openDatabase(accountId)),
    playback: parts.playback,
    syncPlugin: sync_plugin(create_sync_manager({ storage: parts.storage, log: host.log, api: apiClient }), host.log),
    plugins: shell_plugins(),
    mount: parts.mount,
    fetch: parts.fetch,
    userInfoTimeLimitMs: parts.userInfoTimeLimitMs,
    coverCache: parts.coverCache,
  })
}
