import { afterEach, describe, expect, it } from 'vitest'
import { ConfigKey } from '../../core/config'
import { fs_id_value, parse_netdisk_json } from '../baidu_api'
import { clean_log_text } from '../drive_http'
import { drive_env, expect_no_secret_logged, recording_sleep, type DriveEnv } from '../../sources/drives/__tests__/drive-env'

let env: DriveEnv

afterEach(async () => {
  expect_no_secret_logged(env)
  await env.stop()
})

const FILE = '/rest/2.0/xpan/file'

describe('requests', () => {
  it('lists with the query in order, escaped, and the Netdisk User-Agent', async () => {
    env = await drive_env()
    env.baidu.add_folder('/A+B & C #1', 3)
    const page = await env.clients.baidu().listFile('/A+B & C #1', 0, 100)
    expect(page.map((e) => e.server_filename)).toEqual(['A+B & C #1-000.mp3', 'A+B & C #1-001.mp3', 'A+B & C #1-002.mp3'])
    const [request] = env.baidu.requests(FILE)
    expect(request.rawQuery).toBe('method=list&access_token=baidu-access-0&dir=%2FA%2BB%20%26%20C%20%231&start=0&limit=100')
    expect(request.headers['user-agent']).toBe('pan.baidu.com')
  })

  it('hands playback a link with the token used, and searches by the name in brackets', async () => {
    env = await drive_env()
    const song = env.baidu.add('/M/a.mp3')
    env.baidu.add('/M/a.lrc')
    const api = env.clients.baidu()
    const link = await api.getDownloadUrl(song.fs_id)
    expect(link).toBe(`${env.baidu.origin}/file/${song.fs_id}?sign=s1&expires=8h&access_token=baidu-access-0`)
    expect(env.baidu.requests()[0].rawQuery).toBe(`method=filemetas&access_token=baidu-access-0&fsids=%5B${song.fs_id}%5D&dlink=1`)
    expect(await api.openFile(song.fs_id)).toMatchObject({ size: 2000, path: '/M/a.mp3' })
    const found = await api.search('a', '/M')
    expect(found.map((e) => e.server_filename)).toEqual(['a.mp3', 'a.lrc'])
    expect(env.baidu.requests(FILE)[0].rawQuery).toBe('method=search&access_token=baidu-access-0&key=%5Ba%5D&dir=%2FM')
  })

  it('keeps file ids beyond 2^53 exact, from the answer to the next request', async () => {
    env = await drive_env()
    env.baidu.add('/M/big.mp3', { fs_id: '18446744073709551615' })
    const [entry] = await env.clients.baidu().listFile('/M', 0, 100)
    expect(entry.fs_id).toBe('18446744073709551615')
    await env.clients.baidu().openFile(entry.fs_id)
    expect(env.baidu.requests().at(-1)!.query.get('fsids')).toBe('[18446744073709551615]')
    // A number that already lost its digits is refused rather than sent wrong.
    await expect(env.clients.baidu().openFile(2 ** 64)).rejects.toThrow('无效的百度文件编号')
  })
})

describe('errors', () => {
  it.each([
    ['-6 on a listing', (e: DriveEnv) => e.clients.baidu().listFile('/M', 0, 100), -6, 'ok'],
    ['31045 on a listing', (e: DriveEnv) => e.clients.baidu().listFile('/M', 0, 100), 31045, 'ok'],
    ['31045 on a search', (e: DriveEnv) => e.clients.baidu().search('a', '/M'), 31045, 'ok'],
    // For a search -6 is no token error.
    ['-6 on a search', (e: DriveEnv) => e.clients.baidu().search('a', '/M'), -6, '-6'],
    ['another number', (e: DriveEnv) => e.clients.baidu().listFile('/M', 0, 100), 31066, '31066'],
  ])('%s', async (_, call, errno, outcome) => {
    env = await drive_env()
    env.baidu.add('/M/a.mp3')
    if (errno === -6 || errno === 31045) {
      env.baidu.expire()
      if (errno === 31045) env.baidu.faults.push({ kind: 'errno', errno })
    } else env.baidu.faults.push({ kind: 'errno', errno })
    const result = call(env)
    if (outcome === 'ok') {
      await expect(result).resolves.toHaveLength(1)
      expect(env.baidu.refreshes).toBe(1)
      // The same request again, now with the new token.
      const [before, after] = env.baidu.requests()
      expect(after.rawQuery).toBe(before.rawQuery.replace(/access_token=[^&]+/, 'access_token=baidu-access-1'))
      expect(env.store.config[ConfigKey.baiduAuth]).toMatchObject({ access_token: 'baidu-access-1', scope: 'basic netdisk' })
      expect(env.log.messages()).toEqual(['刷新baidu token:'])
    } else {
      await expect(result).rejects.toMatchObject({ message: outcome, errno })
      expect(env.baidu.refreshes).toBe(0)
    }
  })

  it('renews a signed-in user through the user path, once for calls that meet the expiry together', async () => {
    env = await drive_env()
    await env.store.updateConfig(ConfigKey.accountAuth, { token: env.backend.accessToken, refreshToken: 'r', tokenExpire: 1, refreshTokenExpire: 2 })
    const song = env.baidu.add('/M/a.mp3')
    env.baidu.expire()
    const api = () => env.clients.baidu()
    await Promise.all([api().listFile('/M', 0, 100), api().getDownloadUrl(song.fs_id), api().openFile(song.fs_id)])
    expect(env.backend.journal.filter((r) => r.path.includes('/baidu/')).map((r) => r.path)).toEqual(['/sonrel/baidu/user/refresh/token'])
  })

  it('retries dropped connections after 1000 ms, at most three requests, and logs no token', async () => {
    const clock = recording_sleep()
    env = await drive_env({ sleep: clock.sleep })
    const song = env.baidu.add('/M/a.mp3')
    env.baidu.faults.push({ kind: 'drop' })
    await env.clients.baidu().listFile('/M', 0, 100)
    env.baidu.faults.push({ kind: 'drop' }, { kind: 'drop' }, { kind: 'drop' })
    await expect(env.clients.baidu().getDownloadUrl(song.fs_id)).rejects.toThrow('无法获取百度文件下载地址')
    expect(clock.waits).toEqual([1000, 1000, 1000, 1000])
    const lines = env.log.messages()
    expect(lines[0]).toMatch(/^发送请求获取百度文件列表失败：.+, 开始第【1】次重试$/)
    expect(lines.slice(1).map((l) => l.replace(/：.*,/, '：…,'))).toEqual([
      '发送请求获取文件下载地址失败：…, 开始第【1】次重试',
      '发送请求获取文件下载地址失败：…, 开始第【2】次重试',
      '发送请求获取文件下载地址失败：…, 开始第【3】次重试',
    ])
  })

  it('fails an answer that is not JSON with its parse error', async () => {
    env = await drive_env()
    env.baidu.expire()
    env.backend.routes.set('/sonrel/baidu/refresh/token', () => ({ body: '<html>502</html>' }))
    await expect(env.clients.baidu().listFile('/', 0, 100)).rejects.toThrow(/JSON/)
  })
})

describe('helpers', () => {
  it.each([
    ['{"fs_id":123,"a":1}', '123'],
    ['{"list":[{"fs_id" : 18446744073709551615}]}', '18446744073709551615'],
    // Inside a text the key is escaped and left alone.
    ['{"server_filename":"\\"fs_id\\":7","fs_id":8}', '8'],
  ])('reads %s with fs_id as text', (text, id) => {
    const value = parse_netdisk_json(text) as { fs_id?: string; list?: Array<{ fs_id: string }> }
    expect(value.fs_id ?? value.list![0].fs_id).toBe(id)
  })

  it.each([
    ['123', 123],
    [456, 456],
    ['9007199254740993', '9007199254740993'],
  ])('a record keeps fs_id %j as %j', (id, kept) => expect(fs_id_value(id)).toBe(kept))

  it('cleans URLs and secrets out of log texts', () => {
    expect(clean_log_text('GET https://pan.test/rest?access_token=T1&dir=%2F failed (T1)', ['T1'])).toBe(
      'GET https://pan.test/rest?… failed (***)',
    )
  })
})
