import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, defineComponent } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { memory_host, type MemoryHost } from '../../host'
import {
  AUDIOS,
  ALBUMS,
  ARTISTS,
  FAVORITES,
  PLAYLIST,
  AudioRepository,
  FavoriteRepository,
  PlayListRepository,
  collection,
  currentDatabase,
  databaseExists,
  openDatabase,
  reopenDatabase,
  clearDatabase,
} from '../../library-db'
import { fresh_library, song } from '../../library-db/__tests__/fixtures'
import { apiClient, create_api_client, install_api_client } from '../../core/apiClient'
import {
  CONFIG_FILE,
  ConfigKey,
  ConfigPersistence,
  credential_name,
  CredentialsNotCleared,
  guestAccount,
  install_config_persistence,
  start_client_id,
} from '../../core/config'
import { useConfigStore, type ConfigStore } from '../../core/configStore'
import { useFavoriteStore, type FavoriteStore } from '../favoriteStore'
import { new_playlist } from '../layout/playlists'
import { memory_storage } from '../../library-db/storage_node'
import { start_peer, type Peer } from '../../library-db/__tests__/peer'
import { reset_endpoints, set_endpoints } from '../../core/endpoints'
import { AccountService, AccountText, account_parts, LocalDeletionUnfinished, type AccountParts } from '../settings/accountService'
import { PendingDeletionMark } from '../settings/pending_deletion'
import { AccountStartLog } from '../account_start'
import { bootstrap } from '../startup'
import { configPersistence } from '../../core/config'
import { PendingClear } from '../settings/library_clear'
import { create_sync_manager, sync_plugin } from '../sync'
import type { SyncManager } from '../../library-db'
import { envelope, StandInBackend } from './standin-backend'

const nested = (depth: number): unknown => (depth === 0 ? 'deep' : [nested(depth - 1)])

const Root = defineComponent({ render: () => null })
let backend: StandInBackend
let peer: Peer
// The real replication, installed as the start-up installs it.
let sync: SyncManager
let host: MemoryHost
let configStore: ConfigStore
let favoriteStore: FavoriteStore
let calls: string[]
let resetFails: boolean
let accountId: string
let counter = 0

function service(overrides: Partial<AccountParts> = {}): AccountService {
  const parts: AccountParts = account_parts({
    api: apiClient,
    sync,
    player: {
      reset: async () => {
        calls.push('reset')
        if (resetFails) throw { code: 'no-device' }
      },
    },
    queue: { reInit: async () => void calls.push('queue.reInit'), empty: async () => void calls.push('queue.empty') },
    pendingDeletion: new PendingDeletionMark(host.stores),
    clearMark: new PendingClear(host.stores),
    log: host.log,
    ...overrides,
  })
  return new AccountService(configStore, favoriteStore, parts)
}

const file = () => host.stores.file(CONFIG_FILE).data
const credential = (key: string) => host.credentials.entries.get(credential_name(key))

async function add_playlist(name: string) {
  const record = new_playlist('x', name, Date.now(), name.padStart(32, '0'))
  await new FavoriteRepository().addFavorite(record)
}

// A new start of the front end's configuration on the same files and credentials.
async function restart(options: { credentialWaitMs?: number } = {}): Promise<ConfigPersistence> {
  const persistence = new ConfigPersistence({ stores: host.stores, credentials: host.credentials, log: host.log, errorToast: () => {}, ...options })
  install_config_persistence(persistence)
  await persistence.init()
  setActivePinia(createPinia())
  configStore = useConfigStore()
  return persistence
}

beforeEach(async () => {
  backend = await new StandInBackend().start()
  accountId = `acct-${process.pid}-${++counter}`
  backend.userInfo = { accountId, uuid: 'uuid-1', username: 'Lin' }
  host = memory_host()
  await restart()
  favoriteStore = useFavoriteStore()
  install_api_client(create_api_client({ basicUrl: backend.basicUrl, log: host.log }))
  await fresh_library('guest')
  calls = []
  resetFails = false
  peer = await start_peer()
  set_endpoints({ syncHost: peer.url.replace('http:', 'ws:') })
  sync = create_sync_manager({ storage: memory_storage, log: host.log, api: apiClient })
  createApp(Root).use(sync_plugin(sync, host.log))
})

afterEach(async () => {
  sync.stop()
  vi.restoreAllMocks()
  reset_endpoints()
  install_api_client(null)
  await peer.close()
  await backend.stop()
})

const replicating = () => vi.waitFor(() => expect(sync.replicator?.status.status).toBe('idle'), { timeout: 8000 })
const peer_ids = async (collection: string) =>
  (await peer.db(collection).allDocs()).rows.map((row) => row.id).filter((id) => !id.startsWith('_design/'))

async function signed_in() {
  await configStore.updateConfig(ConfigKey.accountAuth, { token: 'access-0', refreshToken: 'refresh-0', tokenExpire: '1', refreshTokenExpire: '2' })
  await configStore.updateConfig(ConfigKey.account, { accountId, uuid: 'uuid-1', username: 'Lin' })
  await configStore.updateConfig(ConfigKey.aliyunAuth, { access_token: 'a' })
  await configStore.updateConfig(ConfigKey.aliyunDriveId, 'd')
  await configStore.updateConfig(ConfigKey.aliyunResourceDriveId, 'r')
  await configStore.updateConfig(ConfigKey.aliyunBackupDriveId, 'b')
  await configStore.updateConfig(ConfigKey.aliyunSelected, [{ id: 'f' }])
  await configStore.updateConfig(ConfigKey.baiduAuth, { access_token: 'bd' })
  await configStore.updateConfig(ConfigKey.localSource, '/music')
  await configStore.updateConfig(ConfigKey.theme, 'LIGHT')
  await openDatabase(accountId)
}

describe('login', () => {
  it('stores the tokens, takes the account and its drives, and switches the database', async () => {
    backend.userInfo = {
      ...backend.userInfo,
      aliyunDriveAudioSource: { aliyunDriveAuth: { access_token: 'ali' }, driveId: 'd1', resourceDriveId: 'r1', backupDriveId: 'b1' },
      // A list from the back end keeps only the fields of a chosen folder.
      baiduDriveAudioSource: { baiduDriveAuth: { access_token: 'bd' }, selected: [{ fileId: 7, path: '/M', extra: nested(70) }, 'x'] },
    }
    await service().login('access-0', 'refresh-0', '100', '200')

    expect(JSON.parse(credential(ConfigKey.accountAuth)!)).toEqual({
      token: 'access-0',
      refreshToken: 'refresh-0',
      tokenExpire: '100',
      refreshTokenExpire: '200',
    })
    expect(backend.requests('/sonrel/sys/v2/user_info')[0].headers.authorization).toBe('Bearer access-0')
    expect(configStore.config[ConfigKey.account]).toEqual({ accountId, uuid: 'uuid-1', username: 'Lin' })
    expect(configStore.config[ConfigKey.aliyunSelected]).toEqual([])
    expect(configStore.config[ConfigKey.aliyunResourceDriveId]).toBe('r1')
    expect(configStore.config[ConfigKey.baiduSelected]).toEqual([{ fileId: 7, path: '/M' }])
    expect(file().get(ConfigKey.baiduSelected)).toBe('[{"fileId":7,"path":"/M"}]')
    expect(currentDatabase()?.name).toBe(accountId)
    expect(calls).toEqual(['queue.reInit'])
    // Replication of the account's database has started: its playlists reach the peer.
    await replicating()
    expect(backend.requests('/sonrel/sys/sync_gateway/auth').at(-1)!.headers.authorization).toBe('Bearer access-0')
    await add_playlist('晨跑')
    await vi.waitFor(() => expect(peer_ids('s1.favorites')).resolves.toHaveLength(1), { timeout: 8000 })
  })

  it.each([
    ['the back end refuses the user', () => backend.routes.set('/sonrel/sys/v2/user_info', () => envelope(500, null, 'down'))],
    ['the back end answers no JSON', () => backend.routes.set('/sonrel/sys/v2/user_info', () => ({ body: '<html>' }))],
  ])('when %s, the guest keeps no tokens and its database', async (_, breakIt) => {
    breakIt()
    const guestDb = currentDatabase()?.name
    await expect(service().login('access-0', 'refresh-0', '1', '2')).rejects.toBeDefined()
    expect(configStore.config[ConfigKey.accountAuth]).toBeNull()
    expect(credential(ConfigKey.accountAuth)).toBeUndefined()
    expect(configStore.config[ConfigKey.account]).toEqual(guestAccount())
    expect(currentDatabase()?.name).toBe(guestDb)
  })

  // The saved sign-in is one this start has not loaded: its lookup has not answered, or it
  // belongs to a settings file set aside. A failed login must leave it as it was.
  const saved = { token: 'saved-access', refreshToken: 'saved-refresh', tokenExpire: '1', refreshTokenExpire: '2' }
  it.each([
    ['still being looked up', async () => {
      host.credentials.holding = true
      const persistence = await restart({ credentialWaitMs: 1 })
      expect(persistence.pendingCredentials).toContain(ConfigKey.accountAuth)
      return { signedIn: saved }
    }],
    ['stored for a settings file set aside', async () => {
      host.stores.damaged.add(CONFIG_FILE)
      await restart()
      return { signedIn: null }
    }],
  ])('a failed login keeps the saved sign-in when it is %s', async (_how, start) => {
    await configStore.updateConfig(ConfigKey.accountAuth, saved)
    const { signedIn } = await start()
    backend.routes.set('/sonrel/sys/v2/user_info', () => envelope(500, null, 'down'))
    const login = service().login('access-0', 'refresh-0', '1', '2')
    host.credentials.release()
    await expect(login).rejects.toBeDefined()
    expect(JSON.parse(credential(ConfigKey.accountAuth)!)).toEqual(saved)
    expect(configStore.config[ConfigKey.accountAuth] ?? null).toEqual(signedIn)
  })

  it('a login whose first write fails half-way puts the saved sign-in back', async () => {
    await configStore.updateConfig(ConfigKey.accountAuth, saved)
    await restart()
    // The credential service takes the untried tokens, then the write fails behind it.
    const write = configStore.updateConfig.bind(configStore)
    vi.spyOn(configStore, 'updateConfig').mockImplementationOnce(async (key, value) => {
      await write(key, value)
      throw new Error('disk full')
    })
    await expect(service().login('access-0', 'refresh-0', '1', '2')).rejects.toThrow('disk full')
    expect(JSON.parse(credential(ConfigKey.accountAuth)!)).toEqual(saved)
    expect(configStore.config[ConfigKey.accountAuth]).toEqual(saved)
    expect(backend.requests('/sonrel/sys/v2/user_info')).toHaveLength(0)
  })
})

describe('logout', () => {
  it.each([[false], [true]])('brings back the guest and stops replication (stopping playback fails: %s)', async (fails) => {
    await signed_in()
    void sync.start()
    await replicating()
    resetFails = fails
    await service().logout()
    expect([sync.replicator, sync.statusChangeEvents]).toEqual([null, []])
    const heard = peer.requests
    await add_playlist('访客歌单')
    await new Promise((resolve) => setTimeout(resolve, 500))
    expect([peer.requests, await peer_ids('s1.favorites')]).toEqual([heard, []])

    const c = configStore.config
    expect(c[ConfigKey.account]).toEqual(guestAccount())
    for (const key of [ConfigKey.accountAuth, ConfigKey.aliyunAuth, ConfigKey.baiduAuth]) expect(credential(key)).toBeUndefined()
    for (const key of [ConfigKey.aliyunDriveId, ConfigKey.aliyunSelected, ConfigKey.baiduSelected]) expect(file().has(key)).toBe(false)
    expect([c[ConfigKey.aliyunResourceDriveId], c[ConfigKey.aliyunBackupDriveId], c[ConfigKey.localSource], c[ConfigKey.theme]]).toEqual([
      'r',
      'b',
      '/music',
      'LIGHT',
    ])
    expect((c[ConfigKey.playing] as { id: string }).id).toBe('-1')
    expect(currentDatabase()?.name).toBe('guest')
    expect(calls).toEqual(['reset', 'queue.reInit'])
    expect(host.log.messages().some((m) => m.includes('no-device'))).toBe(fails)
  })
})

describe('clearing the guest data', () => {
  it('empties the five collections, the queue and the playlists, and writes the defaults of this start', async () => {
    // The library of whoever is signed in now: the guest's.
    await openDatabase(guestAccount().accountId)
    await new AudioRepository().addAudio(song('u7:a'))
    await new PlayListRepository().addAudios([song('u7:a')])
    await add_playlist('mine')
    favoriteStore.favorites.push(...(await new FavoriteRepository().queryFavorites()))
    await configStore.updateConfig(ConfigKey.theme, 'LIGHT')
    await configStore.updateConfig(ConfigKey.ver, 3)
    host.fs.addFile('/data/corvelin/caches/audios/x.mp3', 10)

    await service().emptyData()
    await new Promise((resolve) => setTimeout(resolve, 0))

    for (const name of [AUDIOS, ALBUMS, ARTISTS, FAVORITES, PLAYLIST] as const) {
      expect(await collection(name).execute({ select: 'ids', from: name })).toEqual([])
    }
    expect(await new AudioRepository().queryAudios(1)).toEqual([])
    expect(await new FavoriteRepository().queryFavorites()).toEqual([])
    expect(favoriteStore.favorites).toEqual([])
    expect(configStore.config[ConfigKey.theme]).toBe('DARK')
    expect(configStore.config[ConfigKey.clientId]).toBe(start_client_id())
    expect(file().has(ConfigKey.ver)).toBe(false)
    expect(calls).toEqual(['reset', 'queue.empty'])
    expect(await host.fs.exists('/data/corvelin/caches/audios/x.mp3')).toBe(true)
  })
})

describe('clearing the guest data, when the credential service', () => {
  it.each([
    ['answers late', false, true],
    ['answers late and does not take the deletions', true, false],
  ])('%s, is done only once the credential service has answered', async (_how, refusing, deleted) => {
    await configStore.updateConfig(ConfigKey.chatCompletionKey, 'sk-1')
    await configStore.updateConfig(ConfigKey.webdavAuth, { password: 'pw' })
    host.credentials.holding = true
    host.credentials.refusingWrites = refusing
    let done = false
    const clearing = service().emptyData()
    clearing.then(
      () => (done = true),
      () => (done = true),
    )
    await vi.waitFor(() => expect(calls).toContain('queue.empty'))
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(done).toBe(false)
    host.credentials.release()
    if (deleted) await clearing
    else await expect(clearing).rejects.toThrow(CredentialsNotCleared)
    expect(configStore.config[ConfigKey.chatCompletionKey] ?? null).toBeNull()
    expect(host.credentials.entries.size === 0).toBe(deleted)
  })
})

describe('deleting the account', () => {
  it('deletes it at the back end, logs out and deletes its database', async () => {
    await signed_in()
    await add_playlist('theirs')
    backend.routes.set('/sonrel/sys/cancel_account', (req) => backend.authorized(req, () => envelope(200)))
    await service().cancelAccount()

    expect(backend.requests('/sonrel/sys/cancel_account')[0].method).toBe('DELETE')
    expect(host.log.messages()).toContain('开始删除账户')
    expect(configStore.config[ConfigKey.account]).toEqual(guestAccount())
    expect(currentDatabase()?.name).toBe('guest')
    expect(await databaseExists(accountId)).toBe(false)
  })

  it.each([
    ['refused', () => envelope(500, null, '订阅未结束')],
    ['not JSON', () => ({ status: 502, body: 'bad gateway' })],
  ])('changes nothing when the deletion is %s', async (_, answer) => {
    await signed_in()
    await add_playlist('theirs')
    backend.routes.set('/sonrel/sys/cancel_account', answer)
    await expect(service().cancelAccount()).rejects.toBeDefined()

    expect((configStore.config[ConfigKey.account] as { accountId: string }).accountId).toBe(accountId)
    expect(credential(ConfigKey.accountAuth)).toBeDefined()
    expect(currentDatabase()?.name).toBe(accountId)
    expect(await new FavoriteRepository().queryFavorites()).toHaveLength(1)
    expect(calls).toEqual([])
  })

  it('refuses for the guest, leaving its library alone', async () => {
    await add_playlist('guest list')
    await expect(service().cancelAccount()).rejects.toThrow()
    expect(backend.requests('/sonrel/sys/cancel_account')).toHaveLength(0)
    expect(await new FavoriteRepository().queryFavorites()).toHaveLength(1)
  })
})

// The user information held back until the test lets it go, as a slow back end does.
function hold_user_info(answer: () => Record<string, unknown> = () => backend.userInfo) {
  let release!: () => void
  const released = new Promise<void>((resolve) => (release = resolve))
  backend.routes.set('/sonrel/sys/v2/user_info', async () => (await released, envelope(200, answer())))
  return release
}

const asked_user_info = () => vi.waitFor(() => expect(backend.requests('/sonrel/sys/v2/user_info').length).toBeGreaterThan(0))

describe('a sign-in overtaken while it waits for the user', () => {
  const other = { token: 'other-access', refreshToken: 'other-refresh', tokenExpire: '1', refreshTokenExpire: '2' }
  it.each([
    ['a logout', () => service().logout(), { account: guestAccount(), auth: undefined, database: 'guest' }],
    [
      'another sign-in',
      async () => {
        backend.routes.set('/sonrel/sys/v2/user_info', () => envelope(200, { accountId: 'other', uuid: 'u-o', username: 'Other' }))
        await service().login(other.token, other.refreshToken, other.tokenExpire, other.refreshTokenExpire)
      },
      { account: { accountId: 'other', uuid: 'u-o', username: 'Other' }, auth: other, database: 'other' },
    ],
  ])('by %s applies nothing when its answer comes', async (_, overtake, after) => {
    backend.userInfo = { ...backend.userInfo, aliyunDriveAudioSource: { aliyunDriveAuth: { access_token: 'ali' }, driveId: 'd1' } }
    const release = hold_user_info()
    const login = service().login('access-0', 'refresh-0', '1', '2')
    await asked_user_info()
    await overtake()
    release()
    await login

    expect(configStore.config[ConfigKey.account]).toEqual(after.account)
    const stored = credential(ConfigKey.accountAuth)
    expect(stored === undefined ? undefined : JSON.parse(stored)).toEqual(after.auth)
    expect(credential(ConfigKey.aliyunAuth)).toBeUndefined()
    expect(currentDatabase()?.name).toBe(after.database)
    expect(host.log.messages()).toContain(AccountText.loginOvertaken)
  })
})

describe('the account record and the open database', () => {
  it('change together in a sign-in and a logout', async () => {
    // What a screen can draw: the pair as it stands whenever the page gets to draw.
    await reopenDatabase('guest')
    const seen = new Set<string>()
    let sampling = true
    const sample = () => {
      const account = (configStore.config[ConfigKey.account] as { accountId: string }).accountId
      seen.add(`${account} over ${currentDatabase()?.name}`)
      if (sampling) setTimeout(sample, 0)
    }
    sample()
    await service().login('access-0', 'refresh-0', '1', '2')
    await service().logout()
    sampling = false
    expect([...seen].sort()).toEqual([`${accountId} over ${accountId}`, 'guest over guest'])
  })
})

// The next start on the same files, credentials and library: the real start-up up to its plugins.
async function next_start(): Promise<{ account: string; auth: unknown; database: string }> {
  set_endpoints({ backendBase: backend.basicUrl, syncHost: peer.url.replace('http:', 'ws:') })
  let database = ''
  const none = { install: () => {} }
  await bootstrap(host, {
    root: Root,
    openDatabase: async (name) => void (await openDatabase((database = name))),
    playback: { playOrderControllerPlugin: none, audioManagerPlugin: none },
    syncPlugin: none,
    plugins: [],
  })
  const map = configPersistence().loaded!
  return { account: (map[ConfigKey.account] as { accountId: string }).accountId, auth: map[ConfigKey.accountAuth] ?? null, database }
}

// Every write to ".config" and to the credential service from now on counts; the ones after the
// first `writes` never reach the disk, as when the program is killed (they reject, so that this
// page's account actions end instead of waiting for ever).
function quit_after(writes: number): void {
  let count = 0
  const cut = <A extends unknown[], R>(target: object, name: string, original: (...args: A) => Promise<R>) =>
    vi.spyOn(target as Record<string, (...args: A) => Promise<R>>, name).mockImplementation((...args: A) =>
      ++count > writes ? Promise.reject(new Error('quit')) : original(...args),
    )
  const config = host.stores.file(CONFIG_FILE)
  cut(config, 'set', config.set.bind(config))
  cut(config, 'delete', config.delete.bind(config))
  cut(host.credentials, 'set', host.credentials.set.bind(host.credentials))
  cut(host.credentials, 'delete', host.credentials.delete.bind(host.credentials))
}

function expect_whole(start: { account: string; auth: unknown; database: string }) {
  // Signed in with the account's token, or the guest without one; the library is the account's.
  expect(start.database).toBe(start.account)
  if (start.account === 'guest') {
    expect(start.auth).toBeNull()
    expect(credential(ConfigKey.accountAuth)).toBeUndefined()
  } else {
    expect(start.auth).toEqual(expect.objectContaining({ token: 'access-0' }))
  }
}

describe('a quit during an account action', () => {
  it.each(Array.from({ length: 14 }, (_, writes) => [writes]))(
    'after %i writes of a logout leaves the next start signed in or the guest',
    async (writes) => {
      await signed_in()
      quit_after(writes)
      await service().logout().catch(() => {})
      vi.restoreAllMocks()
      expect_whole(await next_start())
    },
  )

  it.each(Array.from({ length: 6 }, (_, writes) => [writes]))(
    'after %i writes of a sign-in leaves the next start signed in or the guest',
    async (writes) => {
      backend.userInfo = { ...backend.userInfo, baiduDriveAudioSource: { baiduDriveAuth: { access_token: 'bd' } } }
      quit_after(writes)
      await service().login('access-0', 'refresh-0', '1', '2').catch(() => {})
      vi.restoreAllMocks()
      expect_whole(await next_start())
    },
  )
})

describe('a start that finds the account without its token', () => {
  it('is the guest, and keeps the account for a start that has the token again', async () => {
    await signed_in()
    host.credentials.unavailable = true
    const without = await next_start()
    expect([without.account, without.database]).toEqual(['guest', 'guest'])
    expect(host.log.messages()).toContain(AccountStartLog.noToken + accountId)

    host.credentials.unavailable = false
    const again = await next_start()
    expect_whole(again)
    expect(again.account).toBe(accountId)
  })
})

describe('a deletion of the account cut short', () => {
  const mark = () => new PendingDeletionMark(host.stores).read()
  const gone = () => envelope(401, null, '账户不存在')

  it('is recorded before the request goes out', async () => {
    await signed_in()
    let recorded: unknown = null
    backend.routes.set('/sonrel/sys/cancel_account', async () => ((recorded = await mark()), envelope(200)))
    await service().cancelAccount()
    expect(recorded).toEqual({ accountId, confirmed: false })
    expect(await mark()).toBeNull()
  })

  // The state a quit left, and what the back end answers the next start about the user.
  it.each([
    ['after the back end confirmed it', { confirmed: true }, () => envelope(200, backend.userInfo), 'guest', false],
    ['before the answer, the account deleted', { confirmed: false }, gone, 'guest', false],
    ['before the answer, the account kept', { confirmed: false }, () => envelope(200, backend.userInfo), 'account', false],
    ['before the answer, the back end unreachable', { confirmed: false }, () => ({ status: 502, body: 'bad gateway' }), 'account', true],
  ])('%s: the next start finishes or drops it', async (_, left, userInfo, signedIn, kept) => {
    await signed_in()
    await add_playlist('theirs')
    await new PendingDeletionMark(host.stores).record({ accountId, ...left })
    backend.routes.set('/sonrel/sys/v2/user_info', userInfo)
    const start = await next_start()
    expect_whole(start)
    expect(start.account).toBe(signedIn === 'guest' ? 'guest' : accountId)
    expect(await databaseExists(accountId)).toBe(signedIn === 'account')
    expect(await mark()).toEqual(kept ? { accountId, confirmed: false } : null)
  })

  it('a local deletion that fails after the back end deleted the account says so, and the next start finishes it', async () => {
    await signed_in()
    await add_playlist('theirs')
    backend.routes.set('/sonrel/sys/cancel_account', () => envelope(200))
    const failing = { reopen: reopenDatabase, clear: clearDatabase, delete: async () => Promise.reject(new Error('database busy')) }
    await expect(service({ database: failing }).cancelAccount()).rejects.toThrow(LocalDeletionUnfinished)
    expect(configStore.config[ConfigKey.account]).toEqual(guestAccount())
    expect(credential(ConfigKey.accountAuth)).toBeUndefined()
    expect(await mark()).toEqual({ accountId, confirmed: true })

    expect_whole(await next_start())
    expect(await databaseExists(accountId)).toBe(false)
    expect(await mark()).toBeNull()
    expect(host.log.messages()).toContain(AccountStartLog.deletionFinished + accountId)
  })
})
