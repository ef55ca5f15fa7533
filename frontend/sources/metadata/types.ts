// The records the metadata clients exchange with the scrape pipeline and the editor.

// The chat-completion service's split of a file name.
export interface FileNameInfo {
  songName: string
  // The artist the file name names, or null.
  artist: string | null
  // The artist the model inferred, or null.
  inferredArtist: string | null
  isInferred: boolean
}

// What the pipeline looks a song up with.
export interface MetadataQuery {
  songName: string
  artist: string | null
}

export interface CandidateAlbum {
  albumId: string
  albumName: string
  // A picture address, or an object-storage key once the maker's service holds the picture.
  albumImg: string
  albumRelease: string
  artistId: string
  artistName: string
}

export interface CandidateArtist {
  artistId: string
  artistName: string
  artistImg: string
}

// MetadataFrom: other = 0, self = 1.
export enum MetadataFrom {
  other = 0,
  self = 1,
}

// One found song, the same shape from the maker's service and from the catalogue.
export interface MetadataCandidate {
  songId: string
  songName: string
  album: CandidateAlbum
  // In the catalogue's order.
  artists: CandidateArtist[]
  // Whole seconds.
  duration: number
  indexAlbum: number
  // The song's id in the outside catalogue.
  extId: string
  metadataFrom?: MetadataFrom
}

// Answers of the maker's report operations: `exist` tells whether the service holds the
// thing already; when not, `url` is where its picture is to be uploaded; `key` is the
// picture's object-storage key.
export interface ReportedArtist {
  exist: boolean
  url: string
  key: string
  artistId: string
}

export interface ReportedAlbum {
  exist: boolean
  url: string
  key: string
  albumId: string
}

export interface ReportedAudio {
  songId: string
}

export interface ReportAudioRequest {
  songName: string
  albumId: string
  albumName: string
  albumImg: string
  albumRelease: string
  indexAlbum: number
  artistIds: string
  artistNames: string
  duration: number
  extId: string
}

// What the pipeline and the editor need of the maker's metadata service.
export interface MetadataApi {
  fetchAudioMetadata(query: MetadataQuery): Promise<MetadataCandidate | null>
  prepareReportArtist(artistName: string, extId: string): Promise<ReportedArtist>
  prepareReportAlbum(
    extId: string,
    albumName: string,
    albumRelease: string,
    artistId: string,
    artistName: string,
  ): Promise<ReportedAlbum>
  prepareReportAudio(request: ReportAudioRequest): Promise<ReportedAudio>
  transformImage(uploadUrl: string, pictureUrl: string): Promise<void>
}

export interface FileNameParser {
  info(fileName: string): Promise<FileNameInfo>
}

export interface CatalogueApi {
  search(keyword: string): Promise<MetadataCandidate[]>
  scraping(query: MetadataQuery): Promise<MetadataCandidate>
  fetchLyric(songId: string): Promise<string>
}
