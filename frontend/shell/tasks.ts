// The four tasks that run once per start after the interface is mounted: the client report,
// the update check, the remote switch and the audio-cache trim.
import { DialogKind, type Dialogs } from '../host/dialog'
import { join_path, type FileSystem } from '../host/fs'
import { dropped, excerpt, type Logger } from '../host/log'
import type { ProcessControl } from '../host/process'
import type { SystemInfo } from '../host/system'
import type { Updater } from '../host/updater'
import type { SharedApiClient } from '../core/apiClient'
import { ConfigKey, type AccountInfo, type ConfigMap } from '../core/config'

export interface ConfigHolder {
  config: ConfigMap
}

export interface ClientInfo {
  client_id: string
  account_id: string
  client_ver: string
  os: string
  os_ver: string
  arch: string
}

export const UPDATE_DELAY_MS = 300_000
export const BYTES_PER_GB = 1_073_741_824

function reason_text(reason: unknown): string {
  if (reason instanceof Error) return excerpt(reason.message)
  if (typeof reason === 'string') return excerpt(reason)
  return excerpt(JSON.stringify(reason) ?? String(reason))
}

export async function client_info(config: ConfigMap, system: SystemInfo): Promise<ClientInfo> {
  const [client_ver, os, os_ver, arch] = await Promise.all([
    system.appVersion(),
    system.platform(),
    system.osVersion(),
    system.arch(),
  ])
  return {
    client_id: String(config[ConfigKey.clientId] ?? ''),
    account_id: (config[ConfigKey.account] as AccountInfo | null)?.accountId ?? '',
    client_ver,
    os,
    os_ver,
    arch,
  }
}

export class ClientReporter {
  constructor(
    private readonly configStore: ConfigHolder,
    private readonly m_deps: { apiClient: SharedApiClient; system: SystemInfo; log: Logger },
  ) {}

  async whoami(): Promise<void> {
    try {
      const info = await client_info(this.configStore.config, this.m_deps.system)
      await this.m_deps.apiClient.post('/client/whoami', { params: { ...info } })
    } catch (reason) {
      this.m_deps.log.warn('无法更新客户端信息:' + reason_text(reason))
    }
  }
}

export class UpdateChecker {
  constructor(
    private readonly m_deps: { updater: Updater; dialogs: Dialogs; log: Logger; delayMs?: number },
  ) {}

  // Arms the one check of this start; answers at once.
  update(): void {
    setTimeout(() => void this.check(), this.m_deps.delayMs ?? UPDATE_DELAY_MS)
  }

  async check(): Promise<void> {
    const { updater, dialogs, log } = this.m_deps
    try {
      const update = await updater.check()
      log.info('update:' + excerpt(JSON.stringify(update)))
      if (!update) return
      let finished = false
      await updater.download((event) => {
        if (event.event === 'Started') log.info(`started downloading ${event.data.contentLength} bytes`)
        else if (event.event === 'Finished') finished = true
      })
      if (!finished) return
      const notes = update.body ? `\n${update.body}` : ''
      const yes = await dialogs.ask(`新版本${update.version}已经准备好了，是否安装?${notes}`, {
        title: '新版本',
        kind: DialogKind.Info,
      })
      if (yes) await updater.install()
    } catch (reason) {
      log.warn('update:' + reason_text(reason))
    }
  }
}

export interface SosAnswer {
  status: string
  info: string
}

export class SosChecker {
  constructor(
    private readonly configStore: ConfigHolder,
    private readonly m_deps: {
      apiClient: SharedApiClient
      system: SystemInfo
      dialogs: Dialogs
      process: ProcessControl
      log: Logger
    },
  ) {}

  async sos(): Promise<void> {
    const { apiClient, system, dialogs, process, log } = this.m_deps
    let answer: SosAnswer | null
    try {
      const info = await client_info(this.configStore.config, system)
      answer = await apiClient.post<SosAnswer | null>('/sos', { params: { ...info } })
    } catch (reason) {
      log.warn('sos:' + reason_text(reason))
      return
    }
    if (answer?.status !== 'Y') return
    try {
      await dialogs.ask(String(answer.info ?? ''), { title: 'Corvelin', kind: DialogKind.Warning })
    } finally {
      // Switched off: the program ends whatever the user answered.
      await process.exit(0)
    }
  }
}

export class CacheCleaner {
  constructor(
    private readonly configStore: ConfigHolder,
    private readonly m_deps: { fs: FileSystem; log: Logger },
  ) {}

  async cleanCache(): Promise<void> {
    const { fs, log } = this.m_deps
    const mode = this.configStore.config[ConfigKey.cacheMode]
    const limitGb = Number(this.configStore.config[ConfigKey.cacheLimit])
    if (mode === 'LIMITLESS' || !Number.isFinite(limitGb) || limitGb <= 0) {
      log.info('不需要清理缓存')
      return
    }
    const limit = limitGb * BYTES_PER_GB
    const caches = join_path(await fs.appLocalDataDir(), 'caches')
    if (!(await fs.exists(caches))) {
      log.info('缓存不存在，不需要清理')
      return
    }
    const total = await fs.size(caches)
    if (total <= limit) {
      log.info('缓存未超限，不需要清理')
      return
    }
    const audios = join_path(caches, 'audios')
    if (!(await fs.exists(audios))) {
      log.info('音频缓存不存在，不需要清理')
      return
    }
    const entries = await fs.readDir(audios)
    const sized = await Promise.all(
      entries.map(async (entry) => {
        const path = join_path(audios, entry.name)
        return { path, size: await fs.size(path) }
      }),
    )
    // Smallest first; the sort is stable, so equal sizes keep the listing order.
    sized.sort((a, b) => a.size - b.size)
    const count = sized.length
    const n = count === 0 ? 0 : (total - limit) / (total / count)
    log.info('缓存超过限制，需清理：' + n)
    for (let i = 0; i < n && i < count; i++) {
      fs.remove(sized[i].path).catch(dropped('删除缓存文件失败：'))
    }
  }
}
