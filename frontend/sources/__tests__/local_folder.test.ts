// The local scanner over the real program's file service and a folder made with ffmpeg.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { execFileSync } from 'node:child_process'
import { copyFileSync, mkdirSync, statSync, symlinkSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { createPinia, setActivePinia } from 'pinia'
import { native_file_system } from '../../host/fs'
import { MemoryLogger } from '../../host/log'
import { fresh_library } from '../../library-db/__tests__/fixtures'
import { AudioRepository } from '../../library-db'
import { ConfigKey } from '../../core/config'
import { program_available, Sandbox, type Program } from '../../test-support/program'
import { local_song_id } from '../ids'
import { LocalScanner } from '../local/local_scanner'
import { AudioInfoService } from '../metadata/audio_info_service'
import { MetadataService } from '../metadata/metadata_service'
import { ScrapeClient } from '../metadata/scrape_client'
import { run_library, ScrapeService } from '../scrape_service'
import { useSyncStore } from '../sync_store'
import { OutsideWorld } from './outside_world'

let program: Program
let world: OutsideWorld
let folder: string
const config = { config: { [ConfigKey.account]: { accountId: 'guest' }, [ConfigKey.chatCompletionKey]: 'k' } }

// name in the folder -> [ffmpeg output format, what the scan must make of it]
const SONGS: Array<[string, string, string]> = [
  ['a.mp3', 'mp3', 'a'],
  ['b.flac', 'flac', 'b'],
  ['c.wav', 'wav', 'c'],
  ['d.m4a', 'ipod', 'd'],
  ['e.pcm', 's16le', 'e'],
  ['Live.Concert.MP3', 'mp3', 'Live.Concert'],
  ['歌 曲.FLAC', 'flac', '歌 曲'],
  ['x.mp3/inner.wav', 'wav', 'inner'],
]

function make_fixture(root: string): void {
  mkdirSync(join(root, 'x.mp3'), { recursive: true })
  mkdirSync(join(root, 'empty'))
  for (const [name, format] of SONGS) {
    execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=0.3', '-f', format, join(root, name)])
  }
  copyFileSync(join(root, 'a.mp3'), join(root, 'mp3'))
  writeFileSync(join(root, 'notes.txt'), 'not a song')
  symlinkSync(join(root, 'a.mp3'), join(root, 'link.mp3'))
  // A name that is not UTF-8: the file service cannot give its size.
  copyFileSync(join(root, 'a.mp3'), Buffer.concat([Buffer.from(root + '/'), Buffer.from([0xff, 0xfe]), Buffer.from('.mp3')]))
}

beforeAll(async () => {
  if (!program_available()) throw new Error('build/corvelin_testable is missing: run scripts/build first')
  program = await Sandbox.start_program()
  world = await new OutsideWorld().start()
  folder = join(program.sandbox.localData, 'music')
  mkdirSync(folder, { recursive: true })
  make_fixture(folder)
}, 60000)

afterAll(async () => {
  await world?.stop()
  await program?.sandbox.close()
})

beforeEach(async () => {
  await fresh_library('local')
  setActivePinia(createPinia())
  world.journal.length = 0
})

function scanner(log: MemoryLogger, calls: string[] = []) {
  const scrapeService = new ScrapeService({
    ...run_library(),
    audioInfoService: new AudioInfoService({ host: () => world.origin, key: () => 'k' }),
    metadataService: new MetadataService({ apiClient: world.api_client() }),
    scrapeClient: new ScrapeClient({ hosts: () => world.hosts, log, sleep: async () => {} }),
    syncStore: useSyncStore(),
    configStore: config,
    log,
  })
  const invoke = program.invoker()
  const fs = native_file_system((command, args) => {
    calls.push(command)
    return invoke(command, args)
  })
  return { scrapeService, scanner: new LocalScanner({ localFolder: folder }, { fs, log, scrapeService, configStore: config }) }
}

describe('the local scanner on a real folder', () => {
  it('takes exactly the supported files, with their ids, names, paths and sizes; a rescan adds nothing', async () => {
    const log = new MemoryLogger()
    const calls: string[] = []
    const first = scanner(log, calls)
    await first.scanner.start()
    await first.scrapeService.queue.drained()

    const songs = await new AudioRepository().queryAudios(1)
    const expected = SONGS.map(([name, , title]) => {
      const full = join(folder, name)
      const slash = full.lastIndexOf('/')
      const dot = full.lastIndexOf('.')
      return {
        id: local_song_id(full).id,
        fileId: local_song_id(full).fileId,
        fileName: title,
        songName: title,
        path: full.slice(0, slash),
        fileExt: full.slice(dot + 1),
        size: statSync(full).size,
        uid: 'guest',
        audioFrom: 'LOCAL_FILE_SYSTEM',
        tags: ['local'],
        hasMetadata: false,
      }
    })
    const pick = (s: object) =>
      Object.fromEntries(Object.keys(expected[0]).map((k) => [k, (s as Record<string, unknown>)[k]])) as { id: string }
    const byId = (a: { id: string }, b: { id: string }) => a.id.localeCompare(b.id)
    expect(songs.map(pick).sort(byId)).toEqual(expected.sort(byId))
    expect(songs.every((s) => s.size > 0)).toBe(true)
    expect(log.messages()[0]).toBe('开始刮削本地')
    expect(log.messages().some((m) => m.startsWith('读取本地文件大小失败，已跳过：'))).toBe(true)
    expect(log.messages()).toContain('本地刮削任务添加完毕')
    // The listings give the sizes; only the file whose name no listing can carry is asked for.
    expect(calls.filter((command) => command === 'plugin:fs|size')).toHaveLength(1)
    expect(calls.filter((command) => command === 'plugin:fs|read_dir')).toHaveLength(3)
    expect(world.requests('/compatible-mode/v1/chat/completions')).toHaveLength(SONGS.length)

    world.journal.length = 0
    const again = scanner(new MemoryLogger())
    await again.scanner.start()
    await again.scrapeService.queue.drained()
    expect(await new AudioRepository().queryAudios(1)).toHaveLength(SONGS.length)
    expect(world.journal).toEqual([])
    expect(useSyncStore().scrapeStatus).toEqual({ scanCnt: 0, todoCnt: 0, completedCnt: 0, taskGroupCnt: 0 })
  }, 60000)

  it('an empty folder opens and closes a group and submits nothing; a missing one is passed over', async () => {
    for (const name of ['empty', 'no-such-folder']) {
      const log = new MemoryLogger()
      const run = scanner(log)
      const counts = useSyncStore()
      let groups = 0
      counts.$onAction(({ name: action }) => void (action === 'taskGroupCntIncrement' && groups++))
      const scan = new LocalScanner({ localFolder: join(folder, name) }, {
        fs: native_file_system(program.invoker()),
        log,
        scrapeService: run.scrapeService,
        configStore: config,
      })
      await scan.start()
      await run.scrapeService.queue.drained()
      expect(groups).toBe(1)
      expect(counts.scrapeStatus).toEqual({ scanCnt: 0, todoCnt: 0, completedCnt: 0, taskGroupCnt: 0 })
    }
    expect(await new AudioRepository().queryAudios(1)).toEqual([])
  })
})
