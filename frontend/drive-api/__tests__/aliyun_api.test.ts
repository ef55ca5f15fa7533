import { afterEach, describe, expect, it } from 'vitest'
import { ConfigKey } from '../../core/config'
import { envelope } from '../../shell/__tests__/standin-backend'
import { AliyunPath, retry_after_ms } from '../aliyun_api'
import { FILE_GONE } from '../drive_http'
import { drive_env, expect_no_secret_logged, recording_sleep, type DriveEnv } from '../../sources/drives/__tests__/drive-env'

let env: DriveEnv

afterEach(async () => {
  expect_no_secret_logged(env)
  await env.stop()
})

const LIST = '/adrive/v1.0/openFile/list'

describe('listing', () => {
  it('pages a folder of 120 items by marker, 50 at a time, with the exact first request', async () => {
    env = await drive_env()
    env.aliyun.add_folder('d1', 'root', 'big', 'Big', 120)
    const api = env.clients.aliyun()
    const first = await api.listFile('big', 'd1', 'all')
    const second = await api.listFile('big', 'd1', 'all', first.next_marker)
    const third = await api.listFile('big', 'd1', 'all', second.next_marker)
    expect([first, second, third].map((p) => p.items.length)).toEqual([50, 50, 20])
    expect(third.next_marker).toBe('')

    const [request, next] = env.aliyun.requests(LIST)
    expect(request.method).toBe('POST')
    expect(request.body).toBe('{"drive_id":"d1","parent_file_id":"big","type":"all","limit":50}')
    expect(request.headers.authorization).toBe('Bearer aliyun-access-0')
    expect(request.headers['content-type']).toBe('application/json')
    expect(next.body).toBe('{"drive_id":"d1","parent_file_id":"big","type":"all","limit":50,"marker":"50"}')
  })

  it('waits out a rate limit for x-retry-after + 1000 ms and repeats', async () => {
    env = await drive_env()
    env.aliyun.add_folder('d1', 'root', 'f', 'F', 3)
    env.aliyun.faults.push({ kind: 'rate', retryAfter: '500' })
    const began = Date.now()
    const page = await env.clients.aliyun().listFile('f', 'd1', 'all')
    expect(Date.now() - began).toBeGreaterThanOrEqual(1500)
    expect(page.items).toHaveLength(3)
    expect(env.aliyun.requests(LIST)).toHaveLength(2)
    expect(env.log.messages()).toEqual(['触发限流，需等待【500】毫秒后再执行', '已等待【1500】毫秒，开始继续刮削'])
  })

  it.each([
    // The header is a text: a number, added to 1000 (not "5001000"), capped at a minute.
    ['250', { waits: [1250], outcome: 'ok' }],
    ['600000', { waits: [60000], outcome: 'ok' }],
    [undefined, { waits: [], outcome: 'not found wait time' }],
    ['abc', { waits: [], outcome: 'not found wait time' }],
    ['-5', { waits: [], outcome: 'not found wait time' }],
  ])('a rate limit with x-retry-after %j', async (retryAfter, expected) => {
    const clock = recording_sleep()
    env = await drive_env({ sleep: clock.sleep })
    env.aliyun.add_folder('d1', 'root', 'f', 'F', 1)
    env.aliyun.faults.push({ kind: 'rate', retryAfter })
    const call = env.clients.aliyun().listFile('f', 'd1', 'all')
    if (expected.outcome === 'ok') await expect(call).resolves.toMatchObject({ items: [{ file_id: 'f-f0' }] })
    else await expect(call).rejects.toThrow(expected.outcome)
    expect(clock.waits).toEqual(expected.waits)
  })

  it('fails after the third rate-limited answer in a row', async () => {
    const clock = recording_sleep()
    env = await drive_env({ sleep: clock.sleep })
    env.aliyun.add_folder('d1', 'root', 'f', 'F', 1)
    for (let n = 0; n < 4; n += 1) env.aliyun.faults.push({ kind: 'rate', retryAfter: '0' })
    await expect(env.clients.aliyun().listFile('f', 'd1', 'all')).rejects.toThrow('无法获取阿里云文件列表')
    expect(env.aliyun.requests(LIST)).toHaveLength(3)
    expect(clock.waits).toEqual([1000, 1000, 1000])
  })

  it('gives a missing parent folder as the answer message', async () => {
    env = await drive_env()
    await expect(env.clients.aliyun().listFile('nope', 'd1', 'all')).rejects.toThrow('parent file not found')
  })

  it('repeats after a dropped connection and logs without the token', async () => {
    const clock = recording_sleep()
    env = await drive_env({ sleep: clock.sleep })
    env.aliyun.add_folder('d1', 'root', 'f', 'F', 2)
    env.aliyun.faults.push({ kind: 'drop' }, { kind: 'drop' })
    expect((await env.clients.aliyun().listFile('f', 'd1', 'all')).items).toHaveLength(2)
    expect(clock.waits).toEqual([1000, 1000])
    const lines = env.log.messages()
    expect(lines).toHaveLength(2)
    expect(lines[0]).toMatch(/^发送请求获取阿里云文件列表失败：.+, 开始第【1】次重试$/)
    expect(lines[1]).toMatch(/, 开始第【2】次重试$/)

    env.aliyun.faults.push({ kind: 'drop' }, { kind: 'drop' }, { kind: 'drop' })
    await expect(env.clients.aliyun().getDownloadUrl('f-f0', 'd1')).rejects.toThrow('无法获取阿里云文件下载地址')
    expect(env.log.messages().at(-1)).toMatch(/^发送请求获取阿里云文件下载地址失败：.+, 开始第【3】次重试$/)
  })
})

describe('a drive that does not answer', () => {
  it.each([
    ['Aliyun Drive', (env: DriveEnv) => env.aliyun, (env: DriveEnv) => env.clients.aliyun().getDownloadUrl('f-f0', 'd1'), /^发送请求获取阿里云文件下载地址失败：.*超时.*, 开始第【1】次重试$/],
    ['Baidu Netdisk', (env: DriveEnv) => env.baidu, (env: DriveEnv) => env.clients.baidu().getDownloadUrl('1001'), /^发送请求获取文件下载地址失败：.*超时.*, 开始第【1】次重试$/],
  ])('%s: a request past its time limit fails as a transport failure and is repeated', async (_, drive, call, line) => {
    const clock = recording_sleep()
    // Long enough for a first connection on a busy machine, far below the stand-in's delay.
    env = await drive_env({ sleep: clock.sleep, timeLimitMs: 2000 })
    env.aliyun.add_folder('d1', 'root', 'f', 'F', 1)
    env.baidu.add('/M/a.mp3', { fs_id: '1001' })
    drive(env).faults.push({ kind: 'delay', ms: 30_000 })
    await expect(call(env)).resolves.toMatch(/^http:\/\/127\.0\.0\.1/)
    expect(drive(env).requests()).toHaveLength(2)
    expect(clock.waits).toEqual([1000])
    expect(env.log.messages()).toEqual([expect.stringMatching(line)])
  })
})

describe('files', () => {
  it.each([
    ['a file in the recycle bin', (a: DriveEnv['clients']) => a.aliyun().getDownloadUrl('trash', 'd1'), FILE_GONE],
    ['a file that is gone', (a: DriveEnv['clients']) => a.aliyun().getDownloadUrl('none', 'd1'), FILE_GONE],
    ['details of a trashed file', (a: DriveEnv['clients']) => a.aliyun().openFile('trash', 'd1'), FILE_GONE],
    ['details of a missing path', (a: DriveEnv['clients']) => a.aliyun().getByPath('/F/none.lrc', 'd1'), FILE_GONE],
  ])('%s fails with the text shown to the user', async (_, call, text) => {
    env = await drive_env()
    env.aliyun.add({ file_id: 'trash', name: 't.mp3', drive_id: 'd1', parent_file_id: 'root', trashed: true })
    await expect(call(env.clients)).rejects.toThrow(text)
  })

  it('answers a download address, details and a lookup by path', async () => {
    env = await drive_env()
    env.aliyun.add_folder('d1', 'root', 'f', 'F', 1)
    env.aliyun.add({ file_id: 'lrc', name: 'F-000.lrc', drive_id: 'd1', parent_file_id: 'f' })
    const api = env.clients.aliyun()
    expect(await api.getDownloadUrl('f-f0', 'd1')).toBe(`${env.aliyun.origin}/download/f-f0?signature=abc`)
    expect(await api.openFile('f-f0', 'd1')).toMatchObject({ file_id: 'f-f0', size: 1000 })
    expect(await api.getByPath('/F/F-000.lrc', 'd1')).toMatchObject({ file_id: 'lrc' })
    expect(env.aliyun.requests(AliyunPath.getByPath)[0].body).toBe('{"drive_id":"d1","file_path":"/F/F-000.lrc"}')
    expect(env.aliyun.requests(AliyunPath.downloadUrl)[0].body).toBe('{"drive_id":"d1","file_id":"f-f0"}')
  })
})

describe('token refresh', () => {
  it.each([
    ['a guest', false, '/sonrel/aliyun/refresh/token'],
    ['a signed-in user', true, '/sonrel/aliyun/user/refresh/token'],
  ])('renews an expired token once for %s and asks the page again with the new one', async (_, signedIn, path) => {
    env = await drive_env()
    if (signedIn) await env.store.updateConfig(ConfigKey.accountAuth, { token: env.backend.accessToken, refreshToken: env.backend.refreshToken, tokenExpire: 1, refreshTokenExpire: 2 })
    env.aliyun.add_folder('d1', 'root', 'f', 'F', 1)
    env.aliyun.expire()
    expect((await env.clients.aliyun().listFile('f', 'd1', 'all')).items).toHaveLength(1)
    expect(env.backend.journal.filter((r) => r.path.includes('/aliyun/')).map((r) => r.path)).toEqual([path])
    expect(JSON.parse(env.backend.requests(path)[0].body)).toEqual({ refresh_token: 'aliyun-refresh-0' })
    expect(env.aliyun.requests(LIST).map((r) => r.token)).toEqual(['aliyun-access-0', 'aliyun-access-1'])
    expect(env.store.config[ConfigKey.aliyunAuth]).toEqual({ access_token: 'aliyun-access-1', refresh_token: 'aliyun-refresh-1', expires_in: 7200 })
    expect(env.log.messages()).toEqual(['刷新aliyun token:'])
  })

  it('shares one refresh among calls that meet the expiry together', async () => {
    env = await drive_env()
    env.aliyun.add_folder('d1', 'root', 'f', 'F', 1)
    env.aliyun.expire()
    // Different clients, as playback, lyrics and a scan each make their own.
    const calls = [
      env.clients.aliyun().listFile('f', 'd1', 'all'),
      env.clients.aliyun().getDownloadUrl('f-f0', 'd1'),
      env.clients.aliyun().openFile('f-f0', 'd1'),
    ]
    await expect(Promise.all(calls)).resolves.toHaveLength(3)
    expect(env.aliyun.refreshes).toBe(1)
    expect(env.backend.requests('/sonrel/aliyun/refresh/token')).toHaveLength(1)
  })

  it.each([
    ['a refusal in the data', () => envelope(200, { error: 'invalid_grant' }), '未知异常'],
    ['a failed back-end call', () => envelope(500, null, '刷新失败'), '刷新失败'],
  ])('fails the operation on %s and keeps the stored tokens', async (_, answer, text) => {
    env = await drive_env()
    env.backend.routes.set('/sonrel/aliyun/refresh/token', answer)
    env.aliyun.expire()
    await expect(env.clients.aliyun().listFile('root', 'd1', 'all')).rejects.toThrow(text)
    expect(env.store.config[ConfigKey.aliyunAuth]).toMatchObject({ refresh_token: 'aliyun-refresh-0' })
  })
})

describe('x-retry-after', () => {
  it.each([
    ['500', 500],
    [' 42 ', 42],
    ['abc', null],
    ['1.5', null],
    ['', null],
    [null, null],
  ])('%j reads as %j', (text, value) => expect(retry_after_ms(text)).toBe(value))
})
