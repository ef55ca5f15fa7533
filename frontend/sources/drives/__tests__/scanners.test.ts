import { afterEach, describe, expect, it } from 'vitest'
import type { AudioRecord } from '../../../library-db/records'
import { ConfigKey } from '../../../core/config'
import { envelope } from '../../../shell/__tests__/standin-backend'
import { md5_digits, md5_utf8 } from '../../ids'
import type { WalkLimits } from '../../scanner'
import type { ScrapeService } from '../../scrape_service'
import { AliyunScanner, BaiduScanner, parent_folder } from '../scanners'
import { drive_env, expect_no_secret_logged, type DriveEnv } from './drive-env'

let env: DriveEnv

afterEach(async () => {
  expect_no_secret_logged(env)
  await env.stop()
})

// The scanner's side of the pipeline: what it opened, submitted and closed, in order.
function recording_service() {
  const events: string[] = []
  const songs: AudioRecord[] = []
  const service = {
    submitDoBeforeTask: () => void events.push('before'),
    submitScrapeTask: (song: AudioRecord) => {
      events.push('song')
      songs.push(song)
    },
    submitDoAfterTask: () => void events.push('after'),
  } as unknown as ScrapeService
  return { service, events, songs }
}

async function scanned(env: DriveEnv, kind: 'aliyun' | 'baidu', folders: unknown, walkLimits?: WalkLimits) {
  const run = recording_service()
  const deps = { scrapeService: run.service, log: env.log, configStore: env.store, now: () => 1700000000000, walkLimits }
  const scanner =
    kind === 'aliyun'
      ? new AliyunScanner(folders, { ...deps, api: env.clients.aliyun() })
      : new BaiduScanner(folders, { ...deps, api: env.clients.baidu() })
  await scanner.start()
  return run
}

describe('AliyunScanner', () => {
  it('walks both whole drives in the order chosen, depth first, paging 120 items in three requests', async () => {
    env = await drive_env()
    await env.store.updateConfig(ConfigKey.account, { accountId: '1001', uuid: 'u', username: 'Lin' })
    const { aliyun } = env
    aliyun.add_folder('backup', 'root', 'big', 'Big', 120)
    aliyun.add_folder('backup', 'big', 'sub', 'Sub', 1)
    aliyun.add({ file_id: 'flac', name: 'Track.FLAC', file_extension: 'FLAC', size: 7, drive_id: 'resource', parent_file_id: 'root' })
    aliyun.add({ file_id: 'noext', name: 'notes', drive_id: 'resource', parent_file_id: 'root' })
    aliyun.add({ file_id: 'txt', name: 'a.txt', file_extension: 'txt', drive_id: 'resource', parent_file_id: 'root' })

    const run = await scanned(env, 'aliyun', [
      { fileId: 'root', path: '', driveId: 'backup' },
      { fileId: 'root', path: '', driveId: 'resource' },
    ])
    expect(run.events[0]).toBe('before')
    expect(run.events.at(-1)).toBe('after')
    expect(run.songs).toHaveLength(122)
    expect(run.songs.map((s) => s.driveId)).toEqual([...Array(121).fill('backup'), 'resource'])
    const lists = aliyun.requests('/adrive/v1.0/openFile/list').map((r) => JSON.parse(r.body))
    expect(lists.map((b) => [b.drive_id, b.parent_file_id, b.marker])).toEqual([
      ['backup', 'root', undefined],
      ['backup', 'big', undefined],
      ['backup', 'big', '50'],
      ['backup', 'big', '100'],
      ['backup', 'sub', undefined],
      ['resource', 'root', undefined],
    ])
    expect(run.songs[0]).toMatchObject({
      id: `u1001:${md5_utf8('big-f0')}`,
      uid: '1001',
      fileName: 'Big-000',
      songName: 'Big-000',
      path: '/Big',
      fileId: 'big-f0',
      fileExt: 'mp3',
      audioFrom: 'ALIYUN_DRIVE',
      tags: ['aliyun'],
      size: 1000,
      createTime: 1700000000000,
    })
    expect(run.songs[120]).toMatchObject({ path: '/Big/Sub', fileName: 'Sub-000' })
    expect(run.songs[121]).toMatchObject({ fileName: 'Track', fileExt: 'FLAC', path: '', size: 7 })
    expect(env.log.messages()).toEqual(['开始刮削阿里云', '阿里云刮削任务添加完毕'])
  })

  it('renews an expired token during the scan and asks the page again', async () => {
    env = await drive_env()
    env.aliyun.add_folder('d', 'root', 'f', 'F', 2)
    env.aliyun.expire()
    const run = await scanned(env, 'aliyun', [{ fileId: 'f', path: '/F', driveId: 'd' }])
    expect(run.songs.map((s) => s.id)).toEqual([`uguest:${md5_utf8('f-f0')}`, `uguest:${md5_utf8('f-f1')}`])
    expect(env.aliyun.refreshes).toBe(1)
  })

  it('ends only the folder whose listing fails, and still closes the group', async () => {
    env = await drive_env()
    env.aliyun.add_folder('d', 'root', 'a', 'A', 1)
    env.aliyun.add_folder('d', 'root', 'b', 'B', 1)
    env.backend.routes.set('/sonrel/aliyun/refresh/token', () => envelope(200, { error: 'invalid_grant' }))
    env.aliyun.faults.push({ kind: 'expired' })
    const run = await scanned(env, 'aliyun', [
      { fileId: 'a', path: '/A', driveId: 'd' },
      { fileId: 'b', path: '/B', driveId: 'd' },
    ])
    expect(run.events).toEqual(['before', 'song', 'after'])
    expect(run.songs[0].fileName).toBe('B-000')
    expect(env.log.messages()).toContain('从阿里云盘获取目录列表失败：未知异常')
  })

  it.each([[null], [[]]])('with nothing chosen (%j) opens no group', async (folders) => {
    env = await drive_env()
    const run = await scanned(env, 'aliyun', folders)
    expect(run.events).toEqual([])
    expect(env.log.messages()).toEqual(['开始刮削阿里云', '未选择任务阿里云文件'])
  })
})

describe('BaiduScanner', () => {
  it('pages 150 entries in two requests, walks sub-folders and keeps ids exact', async () => {
    env = await drive_env()
    const { baidu } = env
    baidu.add_folder('/Music', 150)
    baidu.add_folder('/Music/Pop', 0)
    baidu.add('/Music/Pop/Song.Name.FLAC', { fs_id: '123', size: 9 })
    baidu.add('/Music/Pop/cover.jpg')
    baidu.add('/a.mp3', { fs_id: '18446744073709551615' })

    const run = await scanned(env, 'baidu', [
      { fileId: 1, path: '/Music' },
      { fileId: 0, path: '/' },
    ])
    const starts = baidu.requests('/rest/2.0/xpan/file').map((r) => [r.query.get('dir'), r.query.get('start'), r.query.get('limit')])
    // The sub-folder stands after the 150 files, on the second page.
    expect(starts).toEqual([
      ['/Music', '0', '100'],
      ['/Music', '100', '100'],
      ['/Music/Pop', '0', '100'],
      ['/', '0', '100'],
      ['/Music', '0', '100'],
      ['/Music', '100', '100'],
      ['/Music/Pop', '0', '100'],
    ])
    const pop = run.songs.find((s) => s.fileId === 123)!
    expect(pop).toMatchObject({
      id: `uguest:${md5_digits('123')}`,
      fileName: 'Song.Name',
      songName: 'Song.Name',
      fileExt: 'FLAC',
      path: '/Music/Pop',
      size: 9,
      audioFrom: 'BAIDU_DRIVE',
      tags: ['baidu'],
    })
    expect(pop.driveId).toBeUndefined()
    const root = run.songs.find((s) => s.fileName === 'a')!
    expect(root).toMatchObject({ path: '/', fileId: '18446744073709551615', id: `uguest:${md5_digits('18446744073709551615')}` })
    expect(run.songs).toHaveLength(2 * 151 + 1)
    expect(run.events.filter((e) => e !== 'song')).toEqual(['before', 'after'])
  })

  it('ends a folder on a Netdisk error with the number in the log', async () => {
    env = await drive_env()
    env.baidu.add_folder('/M', 1)
    env.baidu.faults.push({ kind: 'errno', errno: 31066 })
    const run = await scanned(env, 'baidu', [{ fileId: 1, path: '/M' }])
    expect(run.events).toEqual(['before', 'after'])
    expect(env.log.messages()).toEqual(['开始刮削百度网盘', '从百度网盘获取目录列表失败：31066', '百度网盘刮削任务添加完毕'])
  })
})

describe('bounded walks', () => {
  const listed = (env: DriveEnv) => [
    ...env.aliyun.requests('/adrive/v1.0/openFile/list').map((r) => `${JSON.parse(r.body).parent_file_id}@${JSON.parse(r.body).marker ?? ''}`),
    ...env.baidu.requests('/rest/2.0/xpan/file').map((r) => `${r.query.get('dir')}@${r.query.get('start')}`),
  ]
  it.each([
    {
      what: 'an Aliyun listing that repeats its next marker',
      kind: 'aliyun' as const,
      setup: (env: DriveEnv) => {
        env.aliyun.add_folder('d', 'root', 'f', 'F', 2)
        env.aliyun.stuckMarkers.add('f')
      },
      folders: [{ fileId: 'f', path: '/F', driveId: 'd' }],
      limits: undefined,
      requests: ['f@', 'f@again'],
      cut: '分页标记重复，停止翻页：/F',
      songs: 4,
    },
    {
      what: 'a Netdisk folder that lists itself',
      kind: 'baidu' as const,
      setup: (env: DriveEnv) => {
        env.baidu.add_folder('/M', 1)
        env.baidu.alsoListed.set('/M', [env.baidu.entries.get('/M')!])
      },
      folders: [{ fileId: 1, path: '/M' }],
      limits: undefined,
      requests: ['/M@0'],
      cut: '跳过已扫描过的目录：/M',
      songs: 1,
    },
    {
      what: 'Netdisk folders deeper than the bound',
      kind: 'baidu' as const,
      setup: (env: DriveEnv) => ['/a', '/a/b', '/a/b/c', '/a/b/c/d'].forEach((path) => env.baidu.add_folder(path, 1)),
      folders: [{ fileId: 1, path: '/a' }],
      limits: { depth: 2, pages: 100 },
      requests: ['/a@0', '/a/b@0', '/a/b/c@0'],
      cut: '目录层级超过上限，跳过：/a/b/c/d',
      songs: 3,
    },
    {
      what: 'more listing requests than one walk may make (the next chosen folder has its own)',
      kind: 'aliyun' as const,
      setup: (env: DriveEnv) => {
        env.aliyun.add_folder('d', 'root', 'big', 'Big', 120)
        env.aliyun.add_folder('d', 'big', 'sub', 'Sub', 1)
        env.aliyun.add_folder('d', 'root', 'next', 'Next', 1)
      },
      folders: [
        { fileId: 'big', path: '/Big', driveId: 'd' },
        { fileId: 'next', path: '/Next', driveId: 'd' },
      ],
      limits: { depth: 32, pages: 2 },
      requests: ['big@', 'big@50', 'next@'],
      cut: '目录列表请求数超过上限，停止扫描：2',
      songs: 101,
    },
  ])('$what: cut, logged, and the group closes', async ({ kind, setup, folders, limits, requests, cut, songs }) => {
    env = await drive_env()
    setup(env)
    const run = await scanned(env, kind, folders, limits)
    expect(listed(env)).toEqual(requests)
    expect(run.songs).toHaveLength(songs)
    expect(run.events.filter((e) => e !== 'song')).toEqual(['before', 'after'])
    expect(env.log.messages().filter((line) => line === cut)).toHaveLength(1)
    expect(env.log.messages().at(-1)).toBe(kind === 'aliyun' ? '阿里云刮削任务添加完毕' : '百度网盘刮削任务添加完毕')
  })
})

describe('parent folder of a Netdisk path', () => {
  it.each([
    ['/Music/Pop/a.mp3', '/Music/Pop'],
    ['/a.mp3', '/'],
    ['/A & B/x.mp3', '/A & B'],
  ])('%s lies in %s', (path, parent) => expect(parent_folder(path)).toBe(parent))
})
