// What the settings keep of the records that come from outside them: the song playing (a library
// record, which replication may have filled with anything), the folders a drive picker recorded
// and the lists the back end sends. Only the fields these records have are kept, each only when
// it is of its kind; anything else, however deeply nested, is dropped, so that none of them can
// make ".config" deeper than its reader takes.
import type { AudioRecord, SelectedFolder } from './config'

enum Kind {
  Text,
  Number,
  Boolean,
  TextOrNumber,
  Texts,
}

function of_kind(value: unknown, kind: Kind): boolean {
  switch (kind) {
    case Kind.Text:
      return typeof value === 'string'
    case Kind.Number:
      return typeof value === 'number'
    case Kind.Boolean:
      return typeof value === 'boolean'
    case Kind.TextOrNumber:
      return typeof value === 'string' || typeof value === 'number'
    case Kind.Texts:
      return Array.isArray(value)
  }
}

// The listed fields of the value that are of their kind; a list of texts keeps only its texts.
function pick(value: unknown, fields: Record<string, Kind>): Record<string, unknown> {
  const kept: Record<string, unknown> = {}
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return kept
  const record = value as Record<string, unknown>
  for (const [field, kind] of Object.entries(fields)) {
    const item = record[field]
    if (!of_kind(item, kind)) continue
    kept[field] = kind === Kind.Texts ? (item as unknown[]).filter((entry) => typeof entry === 'string') : item
  }
  return kept
}

const AUDIO_FIELDS: Record<keyof AudioRecord, Kind> = {
  id: Kind.Text,
  uid: Kind.Text,
  fileName: Kind.Text,
  songName: Kind.Text,
  path: Kind.Text,
  albumId: Kind.Text,
  albumName: Kind.Text,
  albumImg: Kind.Text,
  artistIds: Kind.Text,
  artistNames: Kind.Text,
  size: Kind.Number,
  fileId: Kind.TextOrNumber,
  driveId: Kind.Text,
  fileExt: Kind.Text,
  audioFrom: Kind.Text,
  tags: Kind.Texts,
  duration: Kind.Number,
  durationFmt: Kind.Text,
  createTime: Kind.Number,
  updateTime: Kind.Number,
  hasMetadata: Kind.Boolean,
  playCount: Kind.Number,
  topPick: Kind.Number,
  indexAlbum: Kind.Number,
  songId: Kind.Text,
  extId: Kind.Text,
}

// "player.playing" as it is stored. A field missing or of another kind is left out; readers
// check the id before they take the record.
export function stored_playing(record: unknown): AudioRecord {
  return pick(record, AUDIO_FIELDS) as unknown as AudioRecord
}

// Aliyun Drive's folders carry driveId, WebDAV's the href as listed (rawPath).
const FOLDER_FIELDS: Record<keyof SelectedFolder, Kind> = {
  fileId: Kind.TextOrNumber,
  path: Kind.Text,
  driveId: Kind.Text,
  rawPath: Kind.Text,
}

// A chosen-folders list as it is stored; what is not a list is an empty one.
export function stored_selection(list: unknown): SelectedFolder[] {
  if (!Array.isArray(list)) return []
  return list.filter((folder) => typeof folder === 'object' && folder !== null).map((folder) => pick(folder, FOLDER_FIELDS) as unknown as SelectedFolder)
}
