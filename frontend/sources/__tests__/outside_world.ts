// The services a scan talks to, standing in on 127.0.0.1 with one journal of requests: the
// chat-completion service, the maker's metadata service (under "/sonrel"), the catalogue's
// search and lyrics, its pictures, and the upload addresses the metadata service hands out.
import { ApiClient } from '../../core/backend'
import { envelope, StandInBackend, type Answer, type JournalEntry } from '../../shell/__tests__/standin-backend'
import type { CatalogueHosts, CatalogueSong } from '../metadata/scrape_client'
import type { FileNameInfo } from '../metadata/types'

export type { CatalogueSong }

// A song the catalogue knows, with two singers.
export const SUNNY: CatalogueSong = {
  mid: 'm1',
  name: '晴天',
  interval: 269,
  index_album: 3,
  time_public: '2003-07-31',
  album: { mid: 'al1', name: '叶惠美' },
  singer: [
    { mid: 's1', name: '周杰伦' },
    { mid: 's2', name: '合唱' },
  ],
}

export const chat_answer = (content: string): Answer => ({ body: { choices: [{ message: { role: 'assistant', content } }] } })
export const parsed = (info: FileNameInfo): Answer => chat_answer(JSON.stringify(info))
export const search_answer = (list: CatalogueSong[] | null): Answer => ({
  body: {
    code: 0,
    'music.search.SearchCgiService.DoSearchForQQMusicDesktop': { code: 0, data: { body: { song: { list } } } },
  },
})

export class OutsideWorld extends StandInBackend {
  // Answers of the chat-completion service by the user message (the file name).
  chat = new Map<string, Answer>()
  // Where the upload addresses it hands out point (a page that reaches it through its own
  // origin sets that origin).
  uploadOrigin: string | null = null
  private m_searches: Answer[] = [search_answer([])]
  private m_search_count = 0

  // Answers of the catalogue's search, taken in turn from the next search on; the last one
  // repeats.
  get searches(): Answer[] {
    return this.m_searches
  }
  set searches(answers: Answer[]) {
    this.m_searches = answers
    this.m_search_count = 0
  }

  constructor() {
    super()
    this.routes.set('/compatible-mode/v1/chat/completions', (req) => {
      const name = JSON.parse(req.body).messages?.[1]?.content
      return this.chat.get(name) ?? chat_answer('null')
    })
    this.routes.set('/cgi-bin/musicu.fcg', () => {
      const answer = this.m_searches[Math.min(this.m_search_count, this.m_searches.length - 1)]
      this.m_search_count += 1
      return answer
    })
    this.routes.set('/sonrel/metadata/fa', () => envelope(200, null))
    this.routes.set('/sonrel/metadata/prat', (req) => {
      const { ext_id } = JSON.parse(req.body)
      return envelope(200, { exist: false, url: `${this.uploadOrigin ?? this.origin}/upload/artist-${ext_id}`, key: `oss/artist-${ext_id}`, artistId: `sa-${ext_id}` })
    })
    this.routes.set('/sonrel/metadata/pram', (req) => {
      const { ext_id } = JSON.parse(req.body)
      return envelope(200, { exist: false, url: `${this.uploadOrigin ?? this.origin}/upload/album-${ext_id}`, key: `oss/album-${ext_id}`, albumId: `sm-${ext_id}` })
    })
    this.routes.set('/sonrel/metadata/prao', (req) => envelope(200, { songId: `ss-${JSON.parse(req.body).ext_id}` }))
  }

  get hosts(): CatalogueHosts {
    return { request: this.origin, lyric: this.origin, web: this.origin.replace('http://', '') }
  }

  api_client(): ApiClient {
    return new ApiClient(this.basicUrl, { auth: { get: () => null, set: () => {} }, log: { debug() {}, info() {}, warn() {} } })
  }

  // Pictures of the catalogue's songs, and an upload address for each of their copies.
  serve_pictures(songs: CatalogueSong[]): void {
    for (const song of songs) {
      for (const [kind, mid] of [['T002', song.album.mid], ...(song.singer ?? []).map((s) => ['T001', s.mid])]) {
        this.routes.set(`/music/photo_new/${kind}R500x500M000${mid}.jpg`, () => ({ body: `picture ${mid}` }))
      }
    }
    for (const prefix of ['artist', 'album']) {
      for (const song of songs) {
        for (const mid of prefix === 'album' ? [song.album.mid] : (song.singer ?? []).map((s) => s.mid)) {
          this.routes.set(`/upload/${prefix}-${mid}`, () => ({ body: '' }))
        }
      }
    }
  }

  // "METHOD path" of every request, in order.
  lines(): string[] {
    return this.journal.map((entry: JournalEntry) => `${entry.method} ${entry.path}`)
  }
}
