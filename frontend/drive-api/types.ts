// What the drive clients offer the rest of the front end: playback streams and
// pre-caches through getDownloadUrl and openFile, the lyric fetcher finds .lrc
// files through getByPath (Aliyun Drive) and search (Baidu Netdisk).
//
// Every operation fails with a Chinese reason text (an Error whose message is
// what the user may be shown). A fresh client is made for each use.

// The details of one drive file; only the fields the callers read are named.
export interface AliyunFileDetails {
  file_id: string
  name?: string
  size?: number
  trashed?: boolean
  [key: string]: unknown
}

export interface AliyunFileList {
  items: Array<Record<string, unknown>>
  next_marker?: string
}

export interface AliyunDriveApi {
  listFile(folderId: string, driveId: string, type: string, marker?: string): Promise<AliyunFileList>
  getDownloadUrl(fileId: string, driveId: string): Promise<string>
  openFile(fileId: string, driveId: string): Promise<AliyunFileDetails>
  getByPath(path: string, driveId: string): Promise<AliyunFileDetails>
  refreshAccessToken(): Promise<void>
}

// fs_id is kept as decimal text: Netdisk ids may exceed Number.MAX_SAFE_INTEGER.
export interface BaiduFileEntry {
  fs_id: string
  server_filename: string
  path: string
  isdir: number
  size?: number
  // File details only: the download link (without the access token).
  dlink?: string
  [key: string]: unknown
}

// A file id may be given as its decimal text or, while exact, as a number (a song's `fileId`
// is stored so); a number beyond Number.MAX_SAFE_INTEGER is refused.
export interface BaiduDriveApi {
  listFile(folderPath: string, start: number, limit: number): Promise<BaiduFileEntry[]>
  getDownloadUrl(fsId: string | number): Promise<string>
  openFile(fsId: string | number): Promise<BaiduFileEntry>
  search(text: string, folderPath: string): Promise<BaiduFileEntry[]>
  refreshAccessToken(): Promise<void>
}

// How playback and lyrics get a client; the drive module installs the real
// factories, tests install stand-ins.
export interface DriveClients {
  aliyun(): AliyunDriveApi
  baidu(): BaiduDriveApi
}
