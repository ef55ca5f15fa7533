// `MetadataService`: the maker's metadata service on the back end, reached through
// `apiClient` (bearer token, envelope, token renewal). It looks songs up and registers songs,
// albums and artists found in the outside catalogue, copying their pictures into the maker's
// object storage.
import type { SharedApiClient } from '../../core/apiClient'
import { default_fetch, OUTSIDE_TIME_LIMIT_MS, within, type FetchLike } from '../../core/outside'
import { is_match, similarity } from './similarity'
import type {
  MetadataApi,
  MetadataCandidate,
  MetadataQuery,
  ReportAudioRequest,
  ReportedAlbum,
  ReportedArtist,
  ReportedAudio,
} from './types'
import { dropped } from '../../host/log'

export const MetadataPath = {
  fetchAudio: '/metadata/fa',
  reportArtist: '/metadata/prat',
  reportAlbum: '/metadata/pram',
  reportAudio: '/metadata/prao',
} as const

export interface MetadataServiceDeps {
  apiClient: Pick<SharedApiClient, 'post'>
  // The page's own fetch, for the picture copies.
  fetch?: FetchLike
  timeLimitMs?: number
}

export class MetadataService implements MetadataApi {
  private readonly m_fetch: FetchLike
  private readonly m_limitMs: number

  constructor(private readonly m_deps: MetadataServiceDeps) {
    this.m_fetch = m_deps.fetch ?? default_fetch()
    this.m_limitMs = m_deps.timeLimitMs ?? OUTSIDE_TIME_LIMIT_MS
  }

  // The first candidate, in the answer's order, whose title is similar enough to the query's;
  // null when none is or the answer holds none. A failed request fails.
  async fetchAudioMetadata(query: MetadataQuery): Promise<MetadataCandidate | null> {
    const found = await this.post<MetadataCandidate[] | null>(MetadataPath.fetchAudio, {
      song_name: query.songName,
      artist_name: query.artist ?? null,
    })
    if (!Array.isArray(found)) return null
    return found.find((candidate) => is_match(similarity(query.songName, candidate.songName))) ?? null
  }

  prepareReportArtist(artistName: string, extId: string): Promise<ReportedArtist> {
    return this.post(MetadataPath.reportArtist, { artist_name: artistName, ext_id: extId })
  }

  prepareReportAlbum(
    extId: string,
    albumName: string,
    albumRelease: string,
    artistId: string,
    artistName: string,
  ): Promise<ReportedAlbum> {
    return this.post(MetadataPath.reportAlbum, {
      ext_id: extId,
      album_name: albumName,
      album_release: albumRelease,
      artist_id: artistId,
      artist_name: artistName,
    })
  }

  prepareReportAudio(request: ReportAudioRequest): Promise<ReportedAudio> {
    return this.post(MetadataPath.reportAudio, {
      song_name: request.songName,
      album_id: request.albumId,
      album_name: request.albumName,
      album_img: request.albumImg,
      album_release: request.albumRelease,
      index_album: request.indexAlbum,
      artist_names: request.artistNames,
      artist_ids: request.artistIds,
      duration: request.duration,
      ext_id: request.extId,
    })
  }

  // Copies a picture: GET it, and when that succeeds with a non-empty body, PUT the bytes to
  // the upload address as "image/png". The PUT's answer is not looked at; a transport failure
  // fails.
  async transformImage(uploadUrl: string, pictureUrl: string): Promise<void> {
    await within(this.m_limitMs, '图片转存', async (signal) => {
      const picture = await this.m_fetch(pictureUrl, { method: 'GET', signal })
      if (!picture.ok) return
      const bytes = await picture.arrayBuffer()
      if (bytes.byteLength === 0) return
      const put = await this.m_fetch(uploadUrl, {
        method: 'PUT',
        headers: { 'Content-Type': 'image/png' },
        body: bytes,
        signal,
      })
      // Let go of the answer.
      await put.arrayBuffer().catch(dropped('释放响应失败：'))
    })
  }

  private post<T>(path: string, params: Record<string, unknown>): Promise<T> {
    return within(this.m_limitMs, '元数据服务请求', () => this.m_deps.apiClient.post<T>(path, { params }))
  }
}
