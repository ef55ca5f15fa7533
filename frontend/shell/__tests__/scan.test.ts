import { describe, expect, it } from 'vitest'
import { ConfigKey } from '../../core/config'
import { start_configured_scans, type Scanners } from '../layout/scan'

describe('scan of the configured sources', () => {
  const auth = { access_token: 't' }
  it.each([
    ['nothing configured', {}, []],
    ['Aliyun without chosen folders', { [ConfigKey.aliyunAuth]: auth }, []],
    ['Aliyun with folders', { [ConfigKey.aliyunAuth]: auth, [ConfigKey.aliyunSelected]: [{ id: 'f' }] }, ['aliyun']],
    ['Baidu without tokens', { [ConfigKey.baiduSelected]: [{ id: 'f' }] }, []],
    [
      'every source, WebDAV left out',
      {
        [ConfigKey.localSource]: '/music',
        [ConfigKey.baiduAuth]: auth,
        [ConfigKey.baiduSelected]: [{ id: 'b' }],
        [ConfigKey.aliyunAuth]: auth,
        [ConfigKey.aliyunSelected]: [{ id: 'a' }],
        [ConfigKey.webdavAuth]: { addr: 'x' },
        [ConfigKey.webdavSelected]: [{ id: 'w' }],
      },
      ['aliyun', 'baidu', 'local'],
    ],
  ])('%s', (_, config, expected) => {
    const started: string[] = []
    const scanners: Scanners = {
      aliyun: () => void started.push('aliyun'),
      baidu: () => void started.push('baidu'),
      local: () => void started.push('local'),
    }
    expect(start_configured_scans(config, scanners)).toEqual(expected)
    expect(started).toEqual(expected)
  })
})
