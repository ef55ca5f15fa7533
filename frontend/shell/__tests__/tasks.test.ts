import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { DialogKind, MemoryDialogs } from '../../host/dialog'
import { MemoryFileSystem } from '../../host/fs'
import { LogLevel, MemoryLogger } from '../../host/log'
import { MemoryProcess } from '../../host/process'
import { memory_system_info } from '../../host/system'
import { MemoryUpdater } from '../../host/updater'
import { ApiClient } from '../../core/backend'
import { ConfigKey, defaultConfig, type ConfigMap } from '../../core/config'
import { BYTES_PER_GB, CacheCleaner, ClientReporter, SosChecker, UPDATE_DELAY_MS, UpdateChecker } from '../tasks'
import { envelope, StandInBackend } from './standin-backend'

const GB = BYTES_PER_GB
const ROOT = '/data/corvelin'
const CACHES = `${ROOT}/caches`
const AUDIOS = `${CACHES}/audios`

describe('cache trim', () => {
  let fs: MemoryFileSystem
  let log: MemoryLogger
  let config: ConfigMap

  beforeEach(() => {
    fs = new MemoryFileSystem(ROOT)
    log = new MemoryLogger()
    config = { ...defaultConfig(), [ConfigKey.cacheLimit]: 5 }
  })

  const trim = async () => {
    await new CacheCleaner({ config }, { fs, log }).cleanCache()
    await new Promise((resolve) => setTimeout(resolve, 0))
  }

  it.each([
    ['unlimited mode', { [ConfigKey.cacheMode]: 'LIMITLESS' }, '不需要清理缓存'],
    ['an empty limit', { [ConfigKey.cacheLimit]: null }, '不需要清理缓存'],
    ['no cache folder', {}, '缓存不存在，不需要清理'],
  ])('%s: nothing is measured', async (_name, changes, line) => {
    Object.assign(config, changes)
    if (line !== '缓存不存在，不需要清理') fs.addFile(`${AUDIOS}/a`, 10 * GB)
    const size = vi.spyOn(fs, 'size')
    await trim()
    expect(log.messages()).toEqual([line])
    expect(size).not.toHaveBeenCalled()
    expect(fs.removed).toEqual([])
  })

  it('a cache below the limit stays whole', async () => {
    fs.addFile(`${AUDIOS}/a`, 3 * GB)
    fs.addFile(`${CACHES}/cover`, 2 * GB)
    await trim()
    expect(log.messages()).toEqual(['缓存未超限，不需要清理'])
    expect(fs.removed).toEqual([])
  })

  it('a cache over the limit without audio files is left alone', async () => {
    fs.addFile(`${CACHES}/lyrics/x.lrc`, 6 * GB)
    await trim()
    expect(log.messages()).toEqual(['音频缓存不存在，不需要清理'])
  })

  it('an empty audio folder deletes nothing', async () => {
    fs.addFolder(AUDIOS)
    fs.addFile(`${CACHES}/lyrics/x.lrc`, 6 * GB)
    await trim()
    expect(log.messages()).toEqual(['缓存超过限制，需清理：0'])
    expect(fs.removed).toEqual([])
  })

  it('6 GB over a 5 GB limit in 100 files deletes the 17 smallest', async () => {
    // Listed out of size order; sizes 1..100 units, the rest of the 6 GB in images.
    const order = Array.from({ length: 100 }, (_, i) => (i * 37) % 100)
    for (const i of order) fs.addFile(`${AUDIOS}/f${i}`, (i + 1) * 1000)
    fs.addFile(`${CACHES}/images`, 6 * GB - 5050 * 1000)
    await trim()
    const [line] = log.messages()
    expect(line).toMatch(/^缓存超过限制，需清理：16\.66/)
    expect(fs.removed.sort()).toEqual(Array.from({ length: 17 }, (_, i) => `${AUDIOS}/f${i}`).sort())
  })

  it('equal sizes go in listing order', async () => {
    for (const name of ['c', 'a', 'b']) fs.addFile(`${AUDIOS}/${name}`, 2 * GB)
    config[ConfigKey.cacheLimit] = 4 // n = 2 GB / 2 GB = 1
    await trim()
    expect(fs.removed).toEqual([`${AUDIOS}/c`])
  })

  it('a failed deletion is ignored', async () => {
    fs.addFile(`${AUDIOS}/a`, 6 * GB)
    vi.spyOn(fs, 'remove').mockRejectedValue(new Error('busy'))
    await expect(trim()).resolves.toBeUndefined()
  })
})

describe('client report and remote switch', () => {
  let backend: StandInBackend
  let log: MemoryLogger
  let dialogs: MemoryDialogs
  let process: MemoryProcess
  let apiClient: ApiClient
  const config = { [ConfigKey.clientId]: 'f'.repeat(32), [ConfigKey.account]: { accountId: 'guest' } }
  const system = memory_system_info({ platform: 'linux', osVersion: '12', arch: 'x86_64', appVersion: '0.1.0' })
  const clientInfo = { client_id: 'f'.repeat(32), account_id: 'guest', client_ver: '0.1.0', os: 'linux', os_ver: '12', arch: 'x86_64' }

  beforeEach(async () => {
    backend = await new StandInBackend().start()
    log = new MemoryLogger()
    dialogs = new MemoryDialogs()
    process = new MemoryProcess()
    apiClient = new ApiClient(backend.basicUrl, { auth: { get: () => null, set() {} }, log })
  })
  afterEach(() => backend.stop())

  const sos = () => new SosChecker({ config }, { apiClient, system, dialogs, process, log }).sos()

  it('reports the client', async () => {
    await new ClientReporter({ config }, { apiClient, system, log }).whoami()
    const [request] = backend.requests('/sonrel/client/whoami')
    expect(request.method).toBe('POST')
    expect(JSON.parse(request.body)).toEqual(clientInfo)
    expect(log.lines).toEqual([])
  })

  it('a refused report is a warning', async () => {
    backend.routes.set('/sonrel/client/whoami', () => envelope(500, null, '服务繁忙'))
    await new ClientReporter({ config }, { apiClient, system, log }).whoami()
    expect(log.lines).toEqual([{ level: LogLevel.Warn, message: '无法更新客户端信息:服务繁忙' }])
  })

  it.each([true, false])('switched off: the info is shown and the program ends (answer %s)', async (answer) => {
    backend.sosAnswer = { status: 'Y', info: '服务已停止' }
    dialogs.answer = answer
    await sos()
    expect(JSON.parse(backend.requests('/sonrel/sos')[0].body)).toEqual(clientInfo)
    expect(dialogs.asked).toEqual([{ message: '服务已停止', title: 'Corvelin', kind: DialogKind.Warning }])
    expect(process.exitCode).toBe(0)
  })

  it.each([
    ['status N', () => (backend.sosAnswer = { status: 'N', info: 'x' }), []],
    ['no data', () => backend.routes.set('/sonrel/sos', () => envelope(200, null)), []],
    ['a refusal', () => backend.routes.set('/sonrel/sos', () => envelope(500, null, 'x')), [{ level: LogLevel.Warn, message: 'sos:x' }]],
  ])('%s keeps the program running', async (_name, arrange, lines) => {
    arrange()
    await sos()
    expect(dialogs.asked).toEqual([])
    expect(process.exitCode).toBeNull()
    expect(log.lines).toEqual(lines)
  })
})

describe('update check', () => {
  let updater: MemoryUpdater
  let dialogs: MemoryDialogs
  let log: MemoryLogger

  beforeEach(() => {
    vi.useFakeTimers()
    updater = new MemoryUpdater()
    dialogs = new MemoryDialogs()
    log = new MemoryLogger()
    new UpdateChecker({ updater, dialogs, log }).update()
  })
  afterEach(() => vi.useRealTimers())

  it('checks once, 300000 ms after start-up', async () => {
    await vi.advanceTimersByTimeAsync(UPDATE_DELAY_MS - 1)
    expect(updater.checks).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(updater.checks).toBe(1)
    expect(log.messages()).toEqual(['update:null'])
    await vi.advanceTimersByTimeAsync(10 * UPDATE_DELAY_MS)
    expect(updater.checks).toBe(1)
  })

  it.each([
    [true, true],
    [false, false],
  ])('asks after the download has finished; yes=%s installs=%s', async (answer, installed) => {
    updater.update = { version: '0.2.0', currentVersion: '0.1.0', body: '修复了若干问题' }
    dialogs.answer = answer
    await vi.advanceTimersByTimeAsync(UPDATE_DELAY_MS)
    expect(log.messages()).toContain('started downloading 1234 bytes')
    expect(dialogs.asked).toEqual([
      { message: '新版本0.2.0已经准备好了，是否安装?\n修复了若干问题', title: '新版本', kind: DialogKind.Info },
    ])
    expect(updater.installed).toBe(installed)
  })

  it('a failed check is a warning', async () => {
    updater.failCheck = new Error('签名无效')
    await vi.advanceTimersByTimeAsync(UPDATE_DELAY_MS)
    expect(log.lines).toEqual([{ level: LogLevel.Warn, message: 'update:签名无效' }])
  })
})
