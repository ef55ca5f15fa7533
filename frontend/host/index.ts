// Everything the front end needs from the native side, in one record, so the start-up can be
// handed the real host or the in-memory stand-in.
import { invoke } from './bridge'
import { MemoryCredentialStore, native_credential_store, type CredentialStore } from './credentials'
import { MemoryDialogs, native_dialogs, type Dialogs } from './dialog'
import { MemoryFileSystem, native_file_system, type FileSystem } from './fs'
import { FetchHttpClient, native_http, type HttpClient } from './http'
import { MemoryLogger, native_logger, type Logger } from './log'
import { MemoryProcess, native_process, type ProcessControl } from './process'
import { MemoryKeyValueStoreOpener, native_store_opener, type KeyValueStoreOpener } from './store'
import { memory_system_info, native_system_info, type SystemInfo } from './system'
import { MemoryUpdater, native_updater, type Updater } from './updater'
import { MemoryAudioDevices, native_audio_devices, type AudioDevices } from './audio_device'
import { MemoryPlayer, native_player, type Player } from './player'
import { MemoryWebdav, native_webdav, type Webdav } from './webdav'
import {
  MemoryContextMenu,
  MemoryDeepLinks,
  MemoryOpener,
  MemoryWindow,
  native_context_menu,
  native_deep_links,
  native_opener,
  native_window,
  type ContextMenu,
  type DeepLinks,
  type Opener,
  type WindowControl,
} from './window'

export interface Host {
  stores: KeyValueStoreOpener
  credentials: CredentialStore
  log: Logger
  process: ProcessControl
  dialogs: Dialogs
  system: SystemInfo
  fs: FileSystem
  http: HttpClient
  updater: Updater
  window: WindowControl
  opener: Opener
  menu: ContextMenu
  deepLinks: DeepLinks
  audioDevices: AudioDevices
  player: Player
  webdav: Webdav
  // Tells the host that the page is ready: it closes the splash and shows "main".
  loadingComplete(): Promise<void>
}

export function native_host(): Host {
  return {
    stores: native_store_opener(),
    credentials: native_credential_store(),
    log: native_logger(),
    process: native_process(),
    dialogs: native_dialogs(),
    system: native_system_info(),
    fs: native_file_system(),
    http: native_http(),
    updater: native_updater(),
    window: native_window(),
    opener: native_opener(),
    menu: native_context_menu(),
    deepLinks: native_deep_links(),
    audioDevices: native_audio_devices(),
    player: native_player(),
    webdav: native_webdav(),
    async loadingComplete() {
      await invoke('loading_complete')
    },
  }
}

export interface MemoryHost extends Host {
  stores: MemoryKeyValueStoreOpener
  credentials: MemoryCredentialStore
  log: MemoryLogger
  process: MemoryProcess
  dialogs: MemoryDialogs
  fs: MemoryFileSystem
  http: FetchHttpClient
  updater: MemoryUpdater
  window: MemoryWindow
  opener: MemoryOpener
  menu: MemoryContextMenu
  deepLinks: MemoryDeepLinks
  audioDevices: MemoryAudioDevices
  player: MemoryPlayer
  webdav: MemoryWebdav
  loadingCompleteCalls: number
}

export function memory_host(): MemoryHost {
  const host: MemoryHost = {
    stores: new MemoryKeyValueStoreOpener(),
    credentials: new MemoryCredentialStore(),
    log: new MemoryLogger(),
    process: new MemoryProcess(),
    dialogs: new MemoryDialogs(),
    system: memory_system_info(),
    fs: new MemoryFileSystem(),
    http: new FetchHttpClient(),
    updater: new MemoryUpdater(),
    window: new MemoryWindow(),
    opener: new MemoryOpener(),
    menu: new MemoryContextMenu(),
    deepLinks: new MemoryDeepLinks(),
    audioDevices: new MemoryAudioDevices(),
    player: new MemoryPlayer(),
    webdav: new MemoryWebdav(),
    loadingCompleteCalls: 0,
    async loadingComplete() {
      host.loadingCompleteCalls += 1
    },
  }
  return host
}
