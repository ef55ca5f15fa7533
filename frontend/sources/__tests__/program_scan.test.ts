// The real program: a guest enters the chat-completion key, picks a local folder in the
// settings screen, and the songs appear in the library with their ids, defaults and the
// metadata the stand-ins give.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { execFileSync, spawnSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { program_available, Sandbox, type Program } from '../../test-support/program'
import { local_song_id } from '../ids'
import { OutsideWorld, parsed, search_answer, SUNNY } from './outside_world'
import { KEY_AND_CHOOSE_LOCAL } from './settings_script'

let program: Program
let world: OutsideWorld

beforeAll(async () => {
  if (!program_available()) throw new Error('build/corvelin_testable is missing: run scripts/build first')
  world = await new OutsideWorld().start()
  world.serve_pictures([SUNNY])
  world.chat.set('晴天', parsed({ songName: '晴天', artist: null, inferredArtist: '周杰伦', isInferred: true }))
  world.searches = [search_answer([SUNNY])]
  program = await Sandbox.start_program({
    backendBase: world.basicUrl,
    chatCompletion: world.origin,
    catalogueRequest: world.origin,
    catalogueLyric: world.origin,
    catalogueWebHost: world.hosts.web,
  })
}, 60000)

afterAll(async () => {
  await program?.sandbox.close()
  await world?.stop()
})

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

async function until<T>(check: () => Promise<T>, what: string, ms = 30000): Promise<T> {
  const deadline = Date.now() + ms
  for (;;) {
    try {
      const value = await check()
      if (value) return value
    } catch {
      // The page may be between loads.
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}\n${program.output().slice(-3000)}`)
    await sleep(100)
  }
}

// Every song document of the guest's library, read from the page's IndexedDB.
// Every song of the guest's library, through the page's own repositories.
const READ_SONGS = `
  const lib = window.corvelinLibrary
  if (!lib || !lib.currentDatabase()) return []
  return await new lib.AudioRepository().queryAudios(1)
`

describe('the real program', () => {
  it('scans the folder a guest picks and fills in the metadata', async () => {
    const folder = join(program.sandbox.home, 'Music')
    mkdirSync(join(folder, 'x.mp3'), { recursive: true })
    for (const name of ['晴天.mp3', 'x.mp3/Other.FLAC']) {
      execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'sine=duration=0.2', join(folder, name)])
    }
    await until(() => program.eval<boolean>("return !!document.querySelector('[data-role=settings]')"), 'the layout')
    await program.eval("document.querySelector('[data-role=settings]').click(); return true")
    await until(() => program.eval<boolean>("return !!document.querySelector('input[data-role=chat-completion-key]')"), 'the settings')
    await program.eval(KEY_AND_CHOOSE_LOCAL('program-key'))
    await until(async () => ((await program.request({ op: 'dialogs' })).dialogs as unknown[]).length === 1, 'the folder chooser')
    expect((await program.request({ op: 'answer_dialog', accept: true, path: folder })).found).toBe(true)

    const songs = await until(async () => {
      const rows = await program.eval<Array<Record<string, unknown>>>(READ_SONGS)
      return rows.length === 2 && rows.every((row) => row.hasMetadata !== undefined) ? rows : null
    }, 'two songs')
    // The scan has ended once the header shows its rescan button again.
    await until(() => program.eval<boolean>("return !!document.querySelector('[data-role=scan]')"), 'the end of the scan')
    const final = await program.eval<Array<Record<string, unknown>>>(READ_SONGS)
    expect(final).toHaveLength(songs?.length ?? -1)
    const byName = Object.fromEntries(final.map((s) => [s.fileName, s]))
    expect(byName['Other']).toMatchObject({
      id: local_song_id(join(folder, 'x.mp3/Other.FLAC')).id,
      fileId: local_song_id(join(folder, 'x.mp3/Other.FLAC')).fileId,
      uid: 'guest',
      songName: 'Other',
      path: join(folder, 'x.mp3'),
      fileExt: 'FLAC',
      albumName: '未知',
      albumImg: 'images/default_cover.png',
      artistNames: '未知',
      audioFrom: 'LOCAL_FILE_SYSTEM',
      tags: ['local'],
      duration: 0,
      durationFmt: '00:00',
      hasMetadata: false,
      playCount: 0,
      topPick: -1,
    })
    expect(byName['晴天']).toMatchObject({
      id: local_song_id(join(folder, '晴天.mp3')).id,
      path: folder,
      songName: '晴天',
      artistNames: '周杰伦,合唱',
      albumName: '叶惠美',
      albumImg: 'oss/album-al1',
      extId: 'm1',
      hasMetadata: true,
    })
    expect(world.requests('/compatible-mode/v1/chat/completions').map((r) => r.headers.authorization)).toEqual([
      'Bearer program-key',
      'Bearer program-key',
    ])
    // The picture copies went through the program's own fetch.
    expect(world.requests('/upload/album-al1')).toHaveLength(1)
    // The key is a credential: nothing under the home folder holds it in the clear, nor the log.
    expect(spawnSync('grep', ['-rl', 'program-key', program.sandbox.home]).stdout.toString()).toBe('')
    expect(program.output()).not.toContain('program-key')
  }, 90000)
})
