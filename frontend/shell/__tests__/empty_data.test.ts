// 清除数据 on a library of thousands of songs: only the library of whoever is signed in now, none
// of it left (a replication checkpoint included), finished by the next start when a quit cut it
// short, and refused, clearing nothing, when its mark cannot be written.
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { defineComponent, type App } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { memory_host, type MemoryHost } from '../../host'
import {
  AlbumRepository,
  ArtistRepository,
  AudioRepository,
  FavoriteRepository,
  PlayListRepository,
  SyncManager,
  configureLibraryStorage,
  currentDatabase,
  openDatabase,
  reopenDatabase,
} from '../../library-db'
import { closeLibrary } from '../../library-db/library'
import { song, wait_for } from '../../library-db/__tests__/fixtures'
import { memory_storage } from '../../library-db/storage_node'
import { start_peer, type Peer } from '../../library-db/__tests__/peer'
import { CONFIG_FILE, ConfigKey, ConfigPersistence, install_config_persistence } from '../../core/config'
import { useConfigStore, type ConfigStore } from '../../core/configStore'
import { useFavoriteStore } from '../favoriteStore'
import { new_playlist } from '../layout/playlists'
import { AccountService, account_parts } from '../settings/accountService'
import { PENDING_CLEAR_FILE, PendingClear } from '../settings/library_clear'
import { PendingDeletionMark } from '../settings/pending_deletion'
import { start } from '../startup'
import { create_sync_manager, sync_plugin } from '../sync'
import { apiClient } from '../../core/apiClient'

let host: MemoryHost
let configStore: ConfigStore
let counter = 0

async function new_start(): Promise<void> {
  const persistence = new ConfigPersistence({ stores: host.stores, credentials: host.credentials, log: host.log, errorToast: () => {} })
  install_config_persistence(persistence)
  await persistence.init()
  setActivePinia(createPinia())
  configStore = useConfigStore()
}

function service(): AccountService {
  const parts = account_parts({
    api: { get: async () => ({}) as never, delete: async () => ({}) as never },
    sync: { start: async () => {}, stop: () => {} },
    player: { reset: async () => {} },
    queue: { reInit: async () => {}, empty: async () => {} },
    pendingDeletion: new PendingDeletionMark(host.stores),
    clearMark: new PendingClear(host.stores),
    log: host.log,
  })
  return new AccountService(configStore, useFavoriteStore(), parts)
}

// Songs with their albums, artists, playlists and a queue, into the open library.
async function fill(uid: string, songs: number): Promise<void> {
  const all = Array.from({ length: songs }, (_, i) => song(`u${uid}:s${i}`, { uid, albumId: `al${i % 50}`, artistIds: `ar${i % 30}` }))
  await new AudioRepository().addNewAudios(all)
  const albums = new AlbumRepository()
  const artists = new ArtistRepository()
  for (let i = 0; i < 50; i++) {
    await albums.addAlbum({ id: `u${uid}:al${i}`, uid, albumId: `al${i}`, albumName: `专辑${i}`, albumImg: '', artistName: '', artistId: '', albumRelease: '', createTime: 1, updateTime: 1 })
  }
  for (let i = 0; i < 30; i++) {
    await artists.addArtist({ id: `u${uid}:ar${i}`, uid, artistId: `ar${i}`, artistName: `歌手${i}`, artistImg: '', createTime: 1, updateTime: 1 })
  }
  for (let i = 0; i < 10; i++) await new FavoriteRepository().addFavorite(new_playlist(uid, `歌单${i}`, i, String(i).padStart(32, '0')))
  await new PlayListRepository().replacePlaylist(all.slice(0, 500))
}

// What the open library holds, per collection.
async function counts(): Promise<number[]> {
  return [
    (await new AudioRepository().queryAudiosByKeyword('')).length,
    (await new AlbumRepository().queryAlbumsByKeyword('')).length,
    (await new ArtistRepository().queryArtistsByKeyword('')).length,
    (await new FavoriteRepository().queryFavorites()).length,
    (await new PlayListRepository().queryPlaylist()).length,
  ]
}

const EMPTY = [0, 0, 0, 0, 0]
const FULL = [3000, 50, 30, 10, 500]

beforeEach(async () => {
  host = memory_host()
  await new_start()
  await closeLibrary()
  configureLibraryStorage(memory_storage)
})

describe('清除数据', () => {
  it("clears the library of whoever is signed in now, not another account's left open", async () => {
    const guest = `guest-${process.pid}-${++counter}`
    const other = `acct-${process.pid}-${counter}`
    await configStore.updateConfig(ConfigKey.account, { accountId: guest, uuid: guest, username: 'Guest' })
    await openDatabase(guest)
    await fill('-1', 3000)
    await reopenDatabase(other)
    await fill('9', 3000)

    await service().emptyData()

    expect(currentDatabase()?.name).toBe(other)
    expect(await counts()).toEqual(FULL)
    await reopenDatabase(guest)
    expect(await counts()).toEqual(EMPTY)
    expect(host.stores.file(PENDING_CLEAR_FILE).snapshot()).toEqual({})
  }, 60000)

  it('says so when the storage refuses to drop the library, which stays open, its mark kept for the next start', async () => {
    const guest = `guest-${process.pid}-${++counter}`
    await configStore.updateConfig(ConfigKey.account, { accountId: guest, uuid: guest, username: 'Guest' })
    await openDatabase(guest)
    await fill('-1', 300)
    configureLibraryStorage({ ...memory_storage, destroy: async () => Promise.reject(new Error('storage refused')) })

    await expect(service().emptyData()).rejects.toThrow('storage refused')

    expect(currentDatabase()?.name).toBe(guest)
    expect(host.stores.file(PENDING_CLEAR_FILE).snapshot()).toEqual({ database: guest })
  }, 60000)

  it('refuses, clearing nothing, when its mark cannot be written', async () => {
    const guest = `guest-${process.pid}-${++counter}`
    await configStore.updateConfig(ConfigKey.account, { accountId: guest, uuid: guest, username: 'Guest' })
    await configStore.updateConfig(ConfigKey.theme, 'LIGHT')
    await openDatabase(guest)
    await fill('-1', 3000)
    host.stores.file(PENDING_CLEAR_FILE).failWrites = true

    await expect(service().emptyData()).rejects.toThrow()

    expect(await counts()).toEqual(FULL)
    expect(configStore.config[ConfigKey.theme]).toBe('LIGHT')
    expect(host.stores.file(CONFIG_FILE).snapshot()[ConfigKey.theme]).toBe('LIGHT')
  }, 60000)
})

describe('a cleared library', () => {
  let peer: Peer

  beforeEach(async () => {
    peer = await start_peer()
  })

  afterEach(async () => {
    await peer.close()
  })

  it('keeps no replication checkpoint: the next replication pulls the whole library again', async () => {
    const account = `acct-${process.pid}-${++counter}`
    const pulled = Array.from({ length: 300 }, (_, i) => ({ _id: `u${account}:p${i}`, id: `u${account}:p${i}`, uid: account, songName: `p${i}`, updateTime: i }))
    await peer.db('s1.audios').bulkDocs(pulled)
    await configStore.updateConfig(ConfigKey.account, { accountId: account, uuid: account, username: 'Lin' })
    await openDatabase(account)
    const manager = new SyncManager({
      settings: { syncHost: peer.url },
      storage: memory_storage,
      accountId: () => account,
      database: currentDatabase,
      fetchCredentials: async () => ({ u: 'alice', p: 'secret-pw' }),
      log: () => {},
    })
    const songs = async () => (await new AudioRepository().queryAudiosByKeyword('')).length
    try {
      void manager.start()
      await wait_for(async () => (await songs()) === 300, 20000)
      manager.stop()

      await service().emptyData()
      expect(await songs()).toBe(0)

      void manager.start()
      await wait_for(async () => (await songs()) === 300, 20000)
    } finally {
      manager.stop()
    }
  }, 60000)
})

describe('a start after a clear that a quit cut short', () => {
  const Root = defineComponent({ render: () => null })
  const plugin = { install: () => {} }

  it('finishes it before it opens the library: no songs, the settings at their defaults, no mark left', async () => {
    const guest = 'guest'
    await openDatabase(guest)
    await fill('-1', 3000)
    await closeLibrary()
    // What the quit left: the mark, the settings and the library as they were.
    const config = host.stores.file(CONFIG_FILE)
    config.data.set(ConfigKey.theme, JSON.stringify('LIGHT'))
    config.data.set(ConfigKey.localSource, JSON.stringify('/music'))
    host.stores.file(PENDING_CLEAR_FILE).data.set('database', JSON.stringify(guest))

    const sync = sync_plugin(create_sync_manager({ storage: memory_storage, log: host.log, api: apiClient }), host.log)
    await start(host, {
      root: Root,
      openDatabase: async (accountId: string) => void (await openDatabase(accountId)),
      playback: { playOrderControllerPlugin: plugin, audioManagerPlugin: plugin },
      syncPlugin: { install: (app: App) => sync.install!(app) },
      plugins: [],
      mount: () => {},
    })

    expect(currentDatabase()?.name).toBe(guest)
    expect(await counts()).toEqual(EMPTY)
    expect(useConfigStore().config[ConfigKey.theme]).toBe('DARK')
    expect(config.snapshot()[ConfigKey.localSource]).toBeUndefined()
    expect(host.stores.file(PENDING_CLEAR_FILE).snapshot()).toEqual({})
  }, 60000)
})
