import { afterEach, describe, expect, it } from 'vitest'
import { ConfigKey } from '../../../core/config'
import { logout_drive, type DriveKind } from '../actions'
import { drive_env, type DriveEnv } from './drive-env'

let env: DriveEnv

afterEach(async () => {
  await env.stop()
})

describe('登出', () => {
  it.each<[DriveKind, string[], string[]]>([
    [
      'ALIYUN_DRIVE',
      [ConfigKey.aliyunSelected, ConfigKey.aliyunDriveId, ConfigKey.aliyunAuth],
      // The drive ids stay for the next link, and the other drive is untouched.
      [ConfigKey.aliyunBackupDriveId, ConfigKey.aliyunResourceDriveId, ConfigKey.baiduAuth, ConfigKey.baiduSelected],
    ],
    ['BAIDU_DRIVE', [ConfigKey.baiduSelected, ConfigKey.baiduAuth], [ConfigKey.aliyunAuth, ConfigKey.aliyunSelected, ConfigKey.aliyunDriveId]],
  ])('of %s deletes exactly its keys and goes to the settings', async (kind, gone, kept) => {
    env = await drive_env()
    const { store } = env
    for (const [key, value] of [
      [ConfigKey.aliyunSelected, [{ fileId: 'root', path: '', driveId: 'b' }]],
      [ConfigKey.aliyunDriveId, 'd'],
      [ConfigKey.aliyunBackupDriveId, 'b'],
      [ConfigKey.aliyunResourceDriveId, 'r'],
      [ConfigKey.baiduSelected, [{ fileId: 1, path: '/M' }]],
    ] as const) await store.updateConfig(key, value)
    const navigated: string[] = []
    await logout_drive(kind, { configStore: store, navigate: (path) => navigated.push(path), log: env.log })
    expect(navigated).toEqual(['/settings'])
    for (const key of gone) expect(store.config[key], key).toBeNull()
    for (const key of kept) expect(store.config[key], key).toBeTruthy()
  })

  it('logs a failure as JSON and stays', async () => {
    env = await drive_env()
    const navigated: string[] = []
    const failing = { ...env.store, deleteConfigByKeys: async () => Promise.reject(new Error('存储不可用')) } as unknown as typeof env.store
    await logout_drive('BAIDU_DRIVE', { configStore: failing, navigate: (path) => navigated.push(path), log: env.log })
    expect(navigated).toEqual([])
    expect(env.log.messages()).toEqual(['登出异常：{"name":"Error","message":"存储不可用"}'])
  })
})
