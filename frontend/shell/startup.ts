// The front end's entry: configuration, the signed-in user's drive settings, the account's
// database, the application with its stores and plugins, the mount, "loading_complete" and
// the start-up tasks.
import { createApp, type App, type Component, type Plugin } from 'vue'
import type { PlaybackPlugins } from '../playback'
import { createPinia } from 'pinia'
import type { Host } from '../host'
import { DialogKind } from '../host/dialog'
import { excerpt, type Logger } from '../host/log'
import { apiClient, create_api_client, install_api_client } from '../core/apiClient'
import {
  ApiCode,
  RefreshRefused,
  request_headers,
  request_refresh,
  send_envelope,
  type ApiEnvelope,
  type FetchLike,
} from '../core/backend'
import {
  ConfigKey,
  ConfigPersistence,
  configPersistence,
  install_config_persistence,
  loadConfig,
  type AccountAuth,
  type AccountInfo,
  type ConfigMap,
  type SetAside,
} from '../core/config'
import { clearDatabase, configureLibraryAccount, deleteDatabase } from '../library-db'
import { finish_deletion, read_pending_deletion, settle_account } from './account_start'
import { PendingDeletionMark } from './settings/pending_deletion'
import { stored_selection } from '../core/stored_records'
import { join_path } from '../host/fs'
import { useConfigStore } from '../core/configStore'
import { layoutBus } from '../core/layoutBus'
import { provide_core_services } from '../core/services'
import { toast } from '../core/late_parts'
import { COVER_CACHE, create_cover_cache } from '../kit/covers/shared'
import type { CoverCache } from '../kit/covers/cover_cache'
import { endpoints } from '../core/endpoints'
import { DRIVE_CLIENTS } from '../drive-api'
import { create_drive_clients } from '../drive-api/clients'
import { CacheCleaner, ClientReporter, SosChecker, UpdateChecker } from './tasks'
import { dropped, log_dropped_errors_to } from '../host/log'
import { show_start_failure } from './start_failure'
import { PendingClear, finish_unfinished_clear, read_pending_clear } from './settings/library_clear'

export type { PlaybackPlugins }

export const LOADING_COMPLETE_DELAY_MS = 1000
// The splash waits for the user information; an unanswering back end must not keep it up.
export const USER_INFO_TIME_LIMIT_MS = 10_000
// The code the program ends with when its start failed and the user has read why.
export const START_FAILED_EXIT_CODE = 1

export interface UserInfo {
  accountId: string
  uuid: string
  username: string
  aliyunDriveAudioSource?: {
    aliyunDriveAuth?: unknown
    driveId?: unknown
    resourceDriveId?: unknown
    backupDriveId?: unknown
    selected?: unknown
  } | null
  baiduDriveAudioSource?: { baiduDriveAuth?: unknown; selected?: unknown } | null
}

export interface UserInfoDeps {
  persistence: ConfigPersistence
  log: Logger
  fetch?: FetchLike
  basicUrl?: string
  timeLimitMs?: number
}

// The start-up's own request for the user information, made before any store exists. One
// time limit covers the request, a refresh and the repeat (the refresh itself runs on and is
// kept, see below); an expired token is renewed once.
export async function fetchUserInfo(map: ConfigMap, deps: UserInfoDeps): Promise<UserInfo> {
  if (!map[ConfigKey.accountAuth]) throw '未登录'
  const limitMs = deps.timeLimitMs ?? USER_INFO_TIME_LIMIT_MS
  const abort = new AbortController()
  let timer: ReturnType<typeof setTimeout> | undefined
  // The race holds even where a fetch ignores its signal.
  const deadline = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      const error = new Error(`获取用户信息超时（${limitMs} ms）`)
      error.name = 'TimeoutError'
      abort.abort(error)
      reject(error)
    }, limitMs)
  })
  try {
    return await Promise.race([ask_user_info(map, deps, abort.signal), deadline])
  } finally {
    clearTimeout(timer)
  }
}

async function ask_user_info(map: ConfigMap, deps: UserInfoDeps, signal: AbortSignal): Promise<UserInfo> {
  const fetch_fn = deps.fetch ?? ((input, init) => globalThis.fetch(input, init))
  const basicUrl = deps.basicUrl ?? endpoints().backendBase
  const ask = () =>
    send_envelope(fetch_fn, basicUrl + '/sys/v2/user_info', {
      method: 'GET',
      headers: request_headers(map[ConfigKey.accountAuth] as AccountAuth),
      signal,
    })

  let envelope: ApiEnvelope = await ask()
  if (envelope.code === ApiCode.tokenExpired) {
    const spent = map[ConfigKey.accountAuth] as AccountAuth
    // Never aborted: the back end rotates the tokens as it answers, so the old refresh token
    // is spent whether or not the answer comes within the time limit. It is kept whenever it
    // arrives, and it is there before the repeat below goes out.
    const refresh = request_refresh(fetch_fn, basicUrl, spent, deps.log)
    refresh.then((renewed) => keep_refreshed(spent, renewed, map, deps.persistence)).catch(dropped('刷新令牌失败：'))
    try {
      await refresh
    } catch (error) {
      if (error instanceof RefreshRefused) throw undefined
      throw error
    }
    if (signal.aborted) throw signal.reason
    // Repeated once: a back end that answers 402 again ends here with its msg.
    envelope = await ask()
  }
  if (envelope.code === ApiCode.ok) return envelope.data as UserInfo
  throw envelope.msg
}

// Stores renewed tokens, unless a logout or another login has replaced the spent ones
// meanwhile. The map is the one the store "config" takes over, so a late answer lands there.
function keep_refreshed(spent: AccountAuth, renewed: AccountAuth, map: ConfigMap, persistence: ConfigPersistence): void {
  const now = map[ConfigKey.accountAuth] as AccountAuth | null | undefined
  if (now?.refreshToken !== spent.refreshToken) return
  map[ConfigKey.accountAuth] = renewed
  persistence.updateConfigByKey(ConfigKey.accountAuth, renewed).catch(dropped('保存令牌失败：'))
}

function reason_json(reason: unknown): string {
  if (reason instanceof Error) return excerpt(JSON.stringify({ name: reason.name, message: reason.message }))
  return excerpt(JSON.stringify(reason) ?? String(reason))
}

// Takes the drive settings the back end holds for the user into the map (memory only). Local
// Aliyun tokens win over the back end's; the chosen folders and Baidu follow the back end.
// Never fails: without the user information the stored settings stand.
export async function mergeUserInfo(map: ConfigMap, deps: UserInfoDeps): Promise<void> {
  let info: UserInfo
  try {
    info = await fetchUserInfo(map, deps)
  } catch (reason) {
    deps.log.info('获取用户信息失败：' + reason_json(reason))
    return
  }
  const aliyun = info.aliyunDriveAudioSource ?? null
  const baidu = info.baiduDriveAudioSource ?? null
  if (!map[ConfigKey.aliyunAuth]) {
    map[ConfigKey.aliyunAuth] = aliyun?.aliyunDriveAuth ?? null
    map[ConfigKey.aliyunDriveId] = aliyun?.driveId ?? null
    map[ConfigKey.aliyunBackupDriveId] = aliyun?.backupDriveId ?? null
    map[ConfigKey.aliyunResourceDriveId] = aliyun?.resourceDriveId ?? null
  }
  map[ConfigKey.aliyunSelected] = aliyun?.selected == null ? null : stored_selection(aliyun.selected)
  map[ConfigKey.baiduAuth] = baidu?.baiduDriveAuth ?? null
  map[ConfigKey.baiduSelected] = baidu?.selected == null ? null : stored_selection(baidu.selected)
}

// What the start-up is assembled from. After the store library it installs, in this order: the
// playback plugins, the replication plugin, then `plugins` (the component kit, the router).
export interface StartupParts {
  root: Component
  openDatabase(accountId: string): Promise<void>
  // Deletes the library of an account whose deletion a quit cut short (the library's own by
  // default).
  deleteDatabase?(accountId: string): Promise<void>
  // The playback plugins: they provide playback and the player hooks the screens play through.
  playback: PlaybackPlugins
  syncPlugin: Plugin
  plugins: Plugin[]
  // The cover cache over the host's files and the back end (a test's own, with its own files).
  coverCache?: CoverCache
  fetch?: FetchLike
  userInfoTimeLimitMs?: number
  // A short message to the user once the main window shows (the component kit's toast); a
  // lasting one stays until the user closes it.
  notify?: (message: string, how?: Notice) => void
  // Puts the failed start's message into the main window with a button that calls quit (a screen
  // of the page's own).
  showFailure?: (message: string, quit: () => void) => void
}

export enum Notice {
  Brief = 'brief',
  Lasting = 'lasting',
}

// Marks on the page's own timeline at each step, for the start-up benchmark's breakdown.
export function mark_step(step: string): void {
  globalThis.performance?.mark?.('corvelin:' + step)
}

// Where the start failed: the storage it could not open, in the folder the user is told of.
enum StartStep {
  Config = 'config',
  Library = 'library',
}

class StartFailure extends Error {
  constructor(
    readonly step: StartStep,
    readonly reason: unknown,
  ) {
    super(failure_text(reason))
    this.name = 'StartFailure'
  }
}

async function step<T>(which: StartStep, work: () => Promise<T>): Promise<T> {
  try {
    return await work()
  } catch (reason) {
    throw new StartFailure(which, reason)
  }
}

export async function bootstrap(host: Host, parts: StartupParts): Promise<App> {
  mark_step('start')
  // Errors dropped on purpose are written to the host's log from now on.
  log_dropped_errors_to(host.log)
  const persistence = new ConfigPersistence({
    stores: host.stores,
    credentials: host.credentials,
    log: host.log,
    errorToast: (message) => toast({ message, type: 'error' }, host.log),
  })
  install_config_persistence(persistence)
  // The data folder is asked for beside the configuration: one whose path the host cannot hand
  // over (not UTF-8) fails the start here, before any cache is reached for in it.
  // The local deletion an interrupted "注销" owes, and a 清除数据 a quit cut short, are read
  // beside the configuration.
  const mark = new PendingDeletionMark(host.stores)
  const pending = read_pending_deletion(mark, host.log)
  const clearMark = new PendingClear(host.stores)
  const pendingClear = read_pending_clear(clearMark, host.log)
  const [loaded] = await step(StartStep.Config, () => Promise.all([loadConfig(persistence), host.fs.appLocalDataDir()]))
  // No start shows a library the user cleared.
  const map = await step(StartStep.Library, () =>
    finish_unfinished_clear({ mark: clearMark, pending: pendingClear, persistence, clearLibrary: clearDatabase, log: host.log }, loaded),
  )
  mark_step('config')
  const userInfoDeps: UserInfoDeps = { persistence, log: host.log, fetch: parts.fetch, timeLimitMs: parts.userInfoTimeLimitMs }
  // An account action a quit cut short is finished before any library is opened.
  const owed = await settle_account(map, { persistence, mark, pending, log: host.log, askUser: (m) => fetchUserInfo(m, userInfoDeps) })
  await mergeUserInfo(map, userInfoDeps)
  const account = map[ConfigKey.account] as AccountInfo | null | undefined
  mark_step('user-info')
  await step(StartStep.Library, () => parts.openDatabase(account?.accountId ?? 'guest'))
  // Once the start's own library is open, the one it may have begun opening early is not.
  if (owed) await finish_deletion(owed, { mark, log: host.log, deleteDatabase: parts.deleteDatabase ?? deleteDatabase })
  mark_step('database')

  const app = createApp(parts.root)
  const pinia = createPinia()
  app.use(pinia)
  // The store "config" takes the loaded (and merged) map now, before any plugin reads it.
  const configStore = useConfigStore(pinia)
  persistence.deliver_late_credentials_to(() => configStore.config)
  configureLibraryAccount({
    accountId: () => (configStore.config[ConfigKey.account] as AccountInfo | null | undefined)?.accountId ?? 'guest',
  })
  install_api_client(create_api_client({ log: host.log, fetch: parts.fetch }))
  const driveClients = create_drive_clients({ log: host.log, fetch: parts.fetch, backend: apiClient })
  // Every service the rooms read, provided once here before any plugin or component reads it.
  provide_core_services(app, { host, apiClient, layoutBus })
  app.provide(DRIVE_CLIENTS, driveClients)
  app.provide(COVER_CACHE, parts.coverCache ?? create_cover_cache(host, apiClient))
  app.use(parts.playback.playOrderControllerPlugin)
  app.use(parts.playback.audioManagerPlugin)
  app.use(parts.syncPlugin)
  for (const plugin of parts.plugins) app.use(plugin)
  mark_step('plugins')
  return app
}

export interface Started {
  app: App
  // Resolves once "loading_complete" has been sent.
  loadingComplete: Promise<void>
}

// Runs the whole start-up: mount, "loading_complete" a second later, then the four tasks
// without waiting for any of them. Credentials the credential service has still not given by
// the time the main window shows are told of in one toast.
export async function start(
  host: Host,
  parts: StartupParts & { mount?: (app: App) => void },
): Promise<Started> {
  const app = await bootstrap(host, parts)
  ;(parts.mount ?? ((a) => a.mount('#app')))(app)
  mark_step('mounted')

  const loadingComplete = new Promise<void>((resolve) => {
    setTimeout(() => {
      host.loadingComplete().then(resolve, (error) => {
        host.log.warn('通知加载完成失败：' + reason_json(error))
        resolve()
      })
    }, LOADING_COMPLETE_DELAY_MS)
  })
  const notify =
    parts.notify ??
    ((message, how) =>
      toast({ message, type: 'warning', grouping: true, ...(how === Notice.Lasting ? { duration: 0, showClose: true } : {}) }, host.log))
  void loadingComplete.then(() => {
    if (configPersistence().pendingCredentials.length > 0) notify(CREDENTIALS_LATE_NOTICE)
  })
  const setAside = configPersistence().setAside
  if (setAside) void tell_settings_reset(host, setAside, loadingComplete, notify)

  const configStore = useConfigStore()
  void new ClientReporter(configStore, { apiClient, system: host.system, log: host.log }).whoami()
  new UpdateChecker({ updater: host.updater, dialogs: host.dialogs, log: host.log }).update()
  void new SosChecker(configStore, {
    apiClient,
    system: host.system,
    dialogs: host.dialogs,
    process: host.process,
    log: host.log,
  }).sos()
  void new CacheCleaner(configStore, { fs: host.fs, log: host.log }).cleanCache().catch((error) => {
    host.log.info('清理缓存失败：' + reason_json(error))
  })
  return { app, loadingComplete }
}

export const CREDENTIALS_LATE_NOTICE = '凭据服务未应答，已保存的登录信息和密钥暂未读取，应答后自动载入'

export function settings_reset_notice(where: string): string {
  return `设置文件无法读取，设置已恢复为初始值，已登录的账户和网盘暂不使用。原设置文件已保存为 ${where}`
}

// Told once, at the start that set the file aside; the log has it too.
async function tell_settings_reset(
  host: Host,
  setAside: SetAside,
  shown: Promise<void>,
  notify: (message: string, how?: Notice) => void,
): Promise<void> {
  const folder = await host.fs.appLocalDataDir().catch(() => '')
  const where = setAside.file ? join_path(folder, setAside.file) : folder
  host.log.info('设置已重置，原设置文件：' + where)
  await shown
  notify(settings_reset_notice(where), Notice.Lasting)
}

function failure_text(error: unknown): string {
  if (error instanceof StartFailure) return failure_text(error.reason)
  if (error instanceof Error) return `${error.name}: ${error.message}`
  return JSON.stringify(error) ?? String(error)
}

// What the user reads of a failed start: what could not be opened and its folder, the error.
async function failure_message(host: Host, error: unknown): Promise<string> {
  const lines = ['Corvelin 无法启动。', '']
  if (error instanceof StartFailure) {
    const [what, folder] =
      error.step === StartStep.Library
        ? ['媒体库的存储', host.fs.webStorageDir()]
        : ['配置文件所在的数据文件夹', host.fs.appLocalDataDir()]
    lines.push(`无法打开${what}：`, await folder.catch(() => '（未能取得文件夹位置）'), '')
  }
  lines.push(`错误：${failure_text(error)}`, '')
  if (error instanceof StartFailure) lines.push('请确认该文件夹存在且可以读写，然后重新启动。')
  lines.push('关闭此消息后程序退出。')
  return lines.join('\n')
}

// The start as the program makes it. A failure is logged, and the user reads it in the main
// window (the splash gives way to it) and in an error dialog; closing the dialog, or the
// window's own button, ends the program with START_FAILED_EXIT_CODE. Answers null then.
export async function start_or_report(
  host: Host,
  parts: StartupParts & { mount?: (app: App) => void },
): Promise<Started | null> {
  try {
    return await start(host, parts)
  } catch (error) {
    const line = '启动失败：' + failure_text(error)
    console.error(line)
    try {
      host.log.warn(line)
    } catch {
      // Without the bridge there is nowhere else to write.
    }
    await report_failure(host, parts, error)
    return null
  }
}

async function report_failure(host: Host, parts: StartupParts, error: unknown): Promise<void> {
  const message = await failure_message(host, error)
  const quit = () => void host.process.exit(START_FAILED_EXIT_CODE).catch(dropped('退出失败：'))
  ;(parts.showFailure ?? show_start_failure)(message, quit)
  await host.loadingComplete().catch((reason) => host.log.warn('通知加载完成失败：' + reason_json(reason)))
  try {
    await host.dialogs.message(message, { title: 'Corvelin', kind: DialogKind.Error })
  } catch (reason) {
    // The window's own button still quits.
    host.log.warn('错误对话框未能显示：' + reason_json(reason))
    return
  }
  quit()
}
