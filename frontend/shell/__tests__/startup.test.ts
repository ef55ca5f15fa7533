import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, watch, type App } from 'vue'
import { memory_host, type MemoryHost } from '../../host'
import { CONFIG_FILE, ConfigKey, ConfigPersistence, CREDENTIAL_WAIT_MS, credential_name, type ConfigMap } from '../../core/config'
import { useConfigStore } from '../../core/configStore'
import { MemoryKeyValueStoreOpener } from '../../host/store'
import { reset_endpoints, set_endpoints } from '../../core/endpoints'
import { closeLibrary, configureLibraryStorage, openDatabase } from '../../library-db/library'
import { memory_storage } from '../../library-db/storage_node'
import {
  CREDENTIALS_LATE_NOTICE,
  LOADING_COMPLETE_DELAY_MS,
  mergeUserInfo,
  Notice,
  settings_reset_notice,
  start,
  START_FAILED_EXIT_CODE,
  start_or_report,
} from '../startup'
import { DialogKind } from '../../host/dialog'
import { create_sync_manager, sync_plugin, use_sync_manager } from '../sync'
import { apiClient } from '../../core/apiClient'
import { UPDATE_DELAY_MS } from '../tasks'
import { StandInBackend } from './standin-backend'

const Root = defineComponent({ render: () => null })

let backend: StandInBackend
let host: MemoryHost

beforeEach(async () => {
  backend = await new StandInBackend().start()
  set_endpoints({ backendBase: backend.basicUrl })
  host = memory_host()
})

afterEach(async () => {
  expect(host.log.messages().join('\n')).not.toMatch(/access-\d|refresh-\d/)
  vi.useRealTimers()
  reset_endpoints()
  await backend.stop()
})

const signedIn = {
  [ConfigKey.accountAuth]: { token: 'access-0', refreshToken: 'refresh-0', tokenExpire: '1', refreshTokenExpire: '2' },
}

describe('drive settings from the user information', () => {
  async function merge(map: ConfigMap, timeLimitMs?: number) {
    const persistence = new ConfigPersistence({ stores: host.stores, credentials: host.credentials, log: host.log, errorToast: () => {} })
    await persistence.init()
    await mergeUserInfo(map, { persistence, log: host.log, basicUrl: backend.basicUrl, timeLimitMs })
    await new Promise((resolve) => setTimeout(resolve, 0))
    return map
  }

  const remoteAliyun = {
    aliyunDriveAuth: { access_token: 'remote' },
    driveId: 'd1',
    backupDriveId: 'b1',
    resourceDriveId: 'r1',
    // The lists keep only the fields of a chosen folder.
    selected: [{ fileId: 'f1', path: '/F', driveId: 'r1', items: [[[[[[{}]]]]]] }],
  }
  const remoteBaidu = { baiduDriveAuth: { access_token: 'baidu' }, selected: [{ fileId: 2, path: '/B', path2: { a: { b: {} } } }] }
  const aliyunFolders = [{ fileId: 'f1', path: '/F', driveId: 'r1' }]

  it.each([
    [
      'local Aliyun tokens stay, folders and Baidu follow the back end',
      { [ConfigKey.aliyunAuth]: { access_token: 'local' }, [ConfigKey.aliyunDriveId]: 'local-d' },
      { aliyunDriveAudioSource: remoteAliyun, baiduDriveAudioSource: remoteBaidu },
      {
        [ConfigKey.aliyunAuth]: { access_token: 'local' },
        [ConfigKey.aliyunDriveId]: 'local-d',
        [ConfigKey.aliyunSelected]: aliyunFolders,
        [ConfigKey.baiduAuth]: { access_token: 'baidu' },
        [ConfigKey.baiduSelected]: [{ fileId: 2, path: '/B' }],
      },
    ],
    [
      'without local tokens all Aliyun settings come from the back end',
      {},
      { aliyunDriveAudioSource: remoteAliyun },
      {
        [ConfigKey.aliyunAuth]: { access_token: 'remote' },
        [ConfigKey.aliyunDriveId]: 'd1',
        [ConfigKey.aliyunBackupDriveId]: 'b1',
        [ConfigKey.aliyunResourceDriveId]: 'r1',
        [ConfigKey.aliyunSelected]: aliyunFolders,
        [ConfigKey.baiduAuth]: null,
        [ConfigKey.baiduSelected]: null,
      },
    ],
    [
      'a back end without sources empties them',
      { [ConfigKey.baiduAuth]: { access_token: 'old' }, [ConfigKey.aliyunSelected]: [{ id: 'old' }] },
      {},
      {
        [ConfigKey.aliyunAuth]: null,
        [ConfigKey.aliyunSelected]: null,
        [ConfigKey.baiduAuth]: null,
        [ConfigKey.baiduSelected]: null,
      },
    ],
  ])('%s', async (_name, local, remote, expected) => {
    Object.assign(backend.userInfo, remote)
    const map = await merge({ ...signedIn, ...local })
    expect(map).toMatchObject(expected)
    for (const key of [ConfigKey.aliyunSelected, ConfigKey.baiduSelected]) expect(map[key], key).toEqual((expected as ConfigMap)[key])
    expect(backend.requests('/sonrel/sys/v2/user_info')[0].headers.authorization).toBe('Bearer access-0')
    expect(host.log.lines).toEqual([])
  })

  it('an expired token is refreshed once, stored, and the merge goes on', async () => {
    backend.accessToken = 'access-expired'
    backend.userInfo.baiduDriveAudioSource = remoteBaidu
    const map = await merge({ ...signedIn })
    const renewed = { token: 'access-1', refreshToken: 'refresh-1', tokenExpire: 1001, refreshTokenExpire: 2001 }
    expect(map[ConfigKey.accountAuth]).toEqual(renewed)
    expect(JSON.parse(host.credentials.entries.get(credential_name(ConfigKey.accountAuth))!)).toEqual(renewed)
    expect(map[ConfigKey.baiduAuth]).toEqual({ access_token: 'baidu' })
    expect(host.log.messages()).toEqual(['令牌过期，开始自动刷新令牌', '刷新令牌成功：'])
  })

  it.each([
    ['is stored when it arrives', false, 'refresh-1'],
    ['is dropped after a logout meanwhile', true, undefined],
  ])('a refresh answered after the time limit %s', async (_name, logoutMeanwhile, stored) => {
    backend.accessToken = 'access-expired'
    const refresh = backend.routes.get('/sonrel/sys/refresh/token')!
    let answer = () => {}
    const answered = new Promise<void>((resolve) => (answer = resolve))
    // The back end rotates at once and answers once the time limit is over.
    backend.routes.set('/sonrel/sys/refresh/token', async (req, b) => {
      const reply = await refresh(req, b)
      await answered
      return reply
    })
    const limitMs = 60_000
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const map: ConfigMap = { ...signedIn }
    const merged = merge(map, limitMs)
    await vi.waitFor(() => expect(backend.requests('/sonrel/sys/refresh/token')).toHaveLength(1))
    await vi.advanceTimersByTimeAsync(limitMs)
    await merged
    vi.useRealTimers()
    expect(host.log.messages().at(-1)).toMatch(/获取用户信息失败：.*TimeoutError/)
    if (logoutMeanwhile) map[ConfigKey.accountAuth] = null
    answer()
    await vi.waitFor(() => expect(host.log.messages()).toContain('刷新令牌成功：'))
    // What the answer brings is kept (or not) in the turn it arrives.
    await new Promise((resolve) => setTimeout(resolve, 0))
    if (stored) await vi.waitFor(() => expect(host.credentials.entries.get(credential_name(ConfigKey.accountAuth))).toContain(stored))
    expect(backend.refreshToken).toBe('refresh-1')
    const kept = host.credentials.entries.get(credential_name(ConfigKey.accountAuth))
    expect(kept && JSON.parse(kept).refreshToken).toBe(stored)
    expect((map[ConfigKey.accountAuth] as { refreshToken?: string } | null)?.refreshToken).toBe(stored)
  })

  // Only the row about the time limit has a short one; the others have the start-up's own.
  it.each([
    ['not signed in', () => ({}), '获取用户信息失败："未登录"', 0, undefined],
    ['a refused refresh', () => ((backend.accessToken = 'x'), (backend.refreshToken = 'y'), { ...signedIn }), '获取用户信息失败：undefined', 1, undefined],
    ['a back end that keeps answering 402', () => ((backend.alwaysExpired = true), { ...signedIn }), '获取用户信息失败："token expired"', 2, undefined],
    ['a back end that never answers', () => (backend.routes.set('/sonrel/sys/v2/user_info', () => ({ body: {}, delayMs: 60_000 })), { ...signedIn }), '获取用户信息失败：{"name":"TimeoutError","message":"获取用户信息超时（200 ms）"}', 1, 200],
  ])('%s: logged, and the stored settings stand', async (_name, arrange, line, requests, limitMs) => {
    const map = arrange() as ConfigMap
    const before = structuredClone(map)
    await merge(map, limitMs)
    expect(host.log.messages().at(-1)).toBe(line)
    expect(map[ConfigKey.baiduAuth]).toBeUndefined()
    if (requests !== 2) expect(map).toEqual(before)
    expect(backend.requests('/sonrel/sys/v2/user_info')).toHaveLength(requests)
  })
})

describe('start-up', () => {
  const events: string[] = []
  const plugin = (name: string) => ({ install: () => void events.push(`plugin ${name}`) })
  // The real database and replication; the playback plugins and the shell's own are recorded.
  const parts = () => {
    const sync = sync_plugin(create_sync_manager({ storage: memory_storage, log: host.log, api: apiClient }), host.log)
    return {
      root: Root,
      openDatabase: async (accountId: string) => {
        events.push(`database ${accountId}`)
        await openDatabase(`${accountId}-${process.pid}-${++opened}`)
      },
      playback: { playOrderControllerPlugin: plugin('playOrder'), audioManagerPlugin: plugin('audioManager') },
      syncPlugin: { install: (app: App) => (events.push('plugin sync'), sync.install!(app)) },
      plugins: [plugin('kit'), plugin('router')],
      mount: () => void events.push(`mount ${useConfigStore().config[ConfigKey.theme]}`),
    }
  }
  type Parts = ReturnType<typeof parts>
  let opened = 0

  beforeEach(async () => {
    events.length = 0
    await closeLibrary()
    configureLibraryStorage(memory_storage)
  })

  it('runs in order and sends "loading_complete" once, 1000 ms after mounting', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const { loadingComplete } = await start(host, parts())
    expect(events).toEqual([
      'database guest',
      'plugin playOrder',
      'plugin audioManager',
      'plugin sync',
      'plugin kit',
      'plugin router',
      'mount DARK',
    ])
    // The twenty keys and the file's id.
    expect(host.stores.file(CONFIG_FILE).data.size).toBe(21)
    await vi.advanceTimersByTimeAsync(LOADING_COMPLETE_DELAY_MS - 1)
    expect(host.loadingCompleteCalls).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    await loadingComplete
    expect(host.loadingCompleteCalls).toBe(1)
    await vi.advanceTimersByTimeAsync(UPDATE_DELAY_MS)
    expect(host.loadingCompleteCalls).toBe(1)
    expect(host.updater.checks).toBe(1)
  })

  it('reports the client, asks the remote switch and starts replication without holding up the start', async () => {
    const { app } = await start(host, parts())
    await vi.waitFor(() => expect(backend.requests('/sonrel/sos')).toHaveLength(1))
    expect(backend.requests('/sonrel/client/whoami')).toHaveLength(1)
    expect(host.log.messages()).toContain('获取用户信息失败："未登录"')
    expect(host.log.messages()).toContain('缓存不存在，不需要清理')
    // The guest asks for replication credentials without a bearer, is refused and stays off.
    await vi.waitFor(() => expect(host.log.messages()).toContain('同步网关鉴权失败：undefined'))
    expect(backend.requests('/sonrel/sys/sync_gateway/auth')[0].headers.authorization).toBeUndefined()
    expect(app.runWithContext(use_sync_manager).replicator).toBeNull()
  })

  it('a signed-in start opens the account database with the merged drive settings in "config"', async () => {
    const file = host.stores.file(CONFIG_FILE)
    file.data.set(ConfigKey.ver, '0')
    file.data.set(ConfigKey.account, JSON.stringify({ accountId: '1001', username: 'Lin', uuid: 'u' }))
    host.credentials.entries.set(credential_name(ConfigKey.accountAuth), JSON.stringify(signedIn[ConfigKey.accountAuth]))
    backend.userInfo.baiduDriveAudioSource = { baiduDriveAuth: { access_token: 'baidu' }, selected: [] }
    await start(host, parts())
    expect(events[0]).toBe('database 1001')
    expect(useConfigStore().config[ConfigKey.baiduAuth]).toEqual({ access_token: 'baidu' })
    // The merge is memory only.
    expect(file.data.has(ConfigKey.baiduAuth)).toBe(false)
  })

  it('a credential service that does not answer holds the start up once; the main window brings one toast and the late answer reaches "config"', async () => {
    host.stores.file(CONFIG_FILE).data.set(ConfigKey.ver, '0')
    host.credentials.entries.set(credential_name(ConfigKey.chatCompletionKey), JSON.stringify('sk-1'))
    host.credentials.holding = true
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const notices: string[] = []
    const starting = start(host, { ...parts(), notify: (message) => void notices.push(message) })
    await vi.advanceTimersByTimeAsync(CREDENTIAL_WAIT_MS)
    const { loadingComplete } = await starting
    expect(events.at(-1)).toMatch(/^mount/)
    await vi.advanceTimersByTimeAsync(LOADING_COMPLETE_DELAY_MS)
    await loadingComplete
    vi.useRealTimers()
    await vi.waitFor(() => expect(notices).toEqual([CREDENTIALS_LATE_NOTICE]))
    const store = useConfigStore()
    const seen: unknown[] = []
    watch(() => store.config[ConfigKey.chatCompletionKey], (value) => void seen.push(value), { flush: 'sync' })
    host.credentials.release()
    await vi.waitFor(() => expect(seen).toEqual(['sk-1']))
    expect(notices).toHaveLength(1)
  })

  it('a start that set a damaged ".config" aside tells the user once, lastingly, where the old file is', async () => {
    host.stores.file(CONFIG_FILE).data.set(ConfigKey.theme, '"LIGHT"')
    host.stores.damaged.add(CONFIG_FILE)
    const notices: Array<[string, Notice | undefined]> = []
    const notify = (message: string, how?: Notice) => void notices.push([message, how])
    await (await start(host, { ...parts(), notify })).loadingComplete
    const where = `/data/corvelin/${MemoryKeyValueStoreOpener.aside_name(CONFIG_FILE)}`
    await vi.waitFor(() => expect(notices).toEqual([[settings_reset_notice(where), Notice.Lasting]]))
    expect(host.log.messages()).toContain('设置已重置，原设置文件：' + where)

    await (await start(host, { ...parts(), notify })).loadingComplete
    expect(notices).toHaveLength(1)
  })

  // As WebKit's IndexedDB rejects when the storage folder cannot be written.
  const unopenable = () => Promise.reject(Object.assign(new Error('Unable to open database file on disk'), { name: 'UnknownError' }))
  it.each([
    ['a failing store plugin', '/data/corvelin\n', 'Error: store open failed', (p: Parts) => ((host.stores.failOpen = true), p)],
    ['a library storage that cannot be opened', '/data/corvelin/webview\n', 'UnknownError: Unable to open database file on disk', (p: Parts) => ({ ...p, openDatabase: unopenable })],
  ])('%s stops before anything is mounted; the main window and a dialog say where and why, and its answer quits', async (_name, folder, error, arrange) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    let answer = () => {}
    vi.spyOn(host.dialogs, 'message').mockImplementation(() => new Promise<void>((resolve) => (answer = resolve)))
    const shown: string[] = []
    const started = start_or_report(host, { ...arrange(parts()), showFailure: (message: string) => void shown.push(message) })
    await vi.waitFor(() => expect(host.dialogs.message).toHaveBeenCalledTimes(1))
    expect(events.filter((e) => e.startsWith('mount'))).toEqual([])
    expect(host.log.messages().at(-1)).toBe('启动失败：' + error)
    // The splash gives way to the main window, which shows the same message as the dialog.
    expect(host.loadingCompleteCalls).toBe(1)
    const [message, options] = vi.mocked(host.dialogs.message).mock.calls[0]
    expect(options).toEqual({ title: 'Corvelin', kind: DialogKind.Error })
    expect(message).toContain(folder)
    expect(message).toContain('错误：' + error)
    expect(shown).toEqual([message])
    expect(host.process.exitCode).toBeNull()
    answer()
    await expect(started).resolves.toBeNull()
    expect(host.process.exitCode).toBe(START_FAILED_EXIT_CODE)
  })
})
