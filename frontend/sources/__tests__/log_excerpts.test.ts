// Outside answers reach the log as excerpts: a large answer logged on every retry must not crowd
// everything else out of the rotating log file.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { EXCERPT_CHARS, excerpt, MemoryLogger } from '../../host/log'
import { request_refresh } from '../../core/backend'
import { error_text } from '../../drive-api/drive_http'
import { error_json } from '../metadata/report'
import { ScrapeClient } from '../metadata/scrape_client'
import { OutsideWorld } from './outside_world'

const BIG = 'x'.repeat(1_000_000)

let world: OutsideWorld
beforeAll(async () => {
  world = await new OutsideWorld().start()
})
afterAll(() => world.stop())

describe('excerpt', () => {
  it.each([
    ['a short text stays whole', 'abc', 'abc'],
    ['a text of exactly the limit stays whole', 'y'.repeat(EXCERPT_CHARS), 'y'.repeat(EXCERPT_CHARS)],
    ['a longer one keeps its start and tells its length', 'z'.repeat(EXCERPT_CHARS + 1), `${'z'.repeat(EXCERPT_CHARS)}…（共201字符）`],
  ])('%s', (_, text, expected) => {
    expect(excerpt(text)).toBe(expected)
  })
})

describe('log lines of outside answers', () => {
  it.each<[string, () => Promise<string[]>]>([
    [
      'the catalogue retry',
      async () => {
        const log = new MemoryLogger()
        // An empty catalogue answer of 1 MB.
        const empty = { code: 0, data: { body: { song: { list: [] } }, padding: BIG } }
        world.searches = [{ body: { code: 0, 'music.search.SearchCgiService.DoSearchForQQMusicDesktop': empty } }]
        const client = new ScrapeClient({ hosts: () => world.hosts, log, sleep: async () => {}, random: () => 0.25 })
        await client.scraping({ songName: '无名', artist: null }).catch(() => {})
        return log.messages().filter((m) => m.startsWith('开始第'))
      },
    ],
    [
      "the back end's refusal of a refresh",
      async () => {
        const log = new MemoryLogger()
        const answer = async () => new Response(JSON.stringify({ code: 500, msg: BIG }))
        await request_refresh(answer, 'http://127.0.0.1:1', null, log).catch(() => {})
        return log.messages().filter((m) => m.startsWith('刷新令牌失败：'))
      },
    ],
    ['a drive failure', async () => [error_text(new Error(BIG))]],
    ['a scan failure', async () => [error_json(BIG)]],
  ])('%s', async (_, lines_of) => {
    const lines = await lines_of()
    expect(lines.length).toBeGreaterThan(0)
    for (const line of lines) {
      expect(line.length).toBeLessThan(EXCERPT_CHARS + 100)
      expect(line).toMatch(/…（共\d+字符）$/)
    }
  }, 30000)
})
