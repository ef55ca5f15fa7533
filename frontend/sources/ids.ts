// How library records get their ids, and the song a scanner submits for a newly found file.
//
// Ids are stored and replicated, so every derivation here is part of the stored data format:
//   local song    "local:" + md5(UTF-8 of the absolute path)            fileId = the same digest
//   Aliyun song   "u" + accountId + ":" + md5(UTF-8 of file_id)          fileId = file_id
//   Baidu song    "u" + accountId + ":" + md5(the fs_id's decimal digits as the byte values 0..9)
//                                                                        fileId = fs_id
//   WebDAV song   "u" + accountId + ":" + md5(UTF-8 of the href)         fileId = the same digest
//   album/artist  "u" + accountId + ":" + albumId / artistId
// Digests are 32 lower-case hexadecimal digits.
import SparkMD5 from 'spark-md5'
import { newAudioRecord, type AudioFrom, type AudioRecord, type TagKind } from '../library-db/records'

export const audioExtensions: readonly string[] = ['mp3', 'flac', 'wav', 'pcm', 'm4a']

function md5_of_bytes(bytes: Uint8Array): string {
  // SparkMD5 reads an ArrayBuffer; a view into a larger buffer is copied out first.
  const buffer =
    bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength
      ? (bytes.buffer as ArrayBuffer)
      : (bytes.slice().buffer as ArrayBuffer)
  return SparkMD5.ArrayBuffer.hash(buffer)
}

// MD5 of the UTF-8 bytes of a text. (A lone surrogate, which no valid name holds, becomes
// U+FFFD, as TextEncoder writes it.)
export function md5_utf8(text: string): string {
  return md5_of_bytes(new TextEncoder().encode(text))
}

// MD5 of a decimal number taken digit by digit: "123" hashes the three bytes 01 02 03. The
// number may come as text, since Netdisk ids can exceed what a double holds exactly.
export function md5_digits(number: string | number | bigint): string {
  const text = typeof number === 'string' ? number : number.toString()
  if (!/^\d+$/.test(text)) throw new Error(`不是十进制数字：${text}`)
  return md5_of_bytes(Uint8Array.from(text, (digit) => digit.charCodeAt(0) - 48))
}

function account_prefix(accountId: string): string {
  return `u${accountId}:`
}

export function local_song_id(absolutePath: string): { id: string; fileId: string } {
  const digest = md5_utf8(absolutePath)
  return { id: `local:${digest}`, fileId: digest }
}

export function aliyun_song_id(accountId: string, fileId: string): string {
  return account_prefix(accountId) + md5_utf8(fileId)
}

export function baidu_song_id(accountId: string, fsId: string | number | bigint): string {
  return account_prefix(accountId) + md5_digits(fsId)
}

export function webdav_song_id(accountId: string, href: string): { id: string; fileId: string } {
  const digest = md5_utf8(href)
  return { id: account_prefix(accountId) + digest, fileId: digest }
}

export function album_record_id(accountId: string, albumId: string): string {
  return account_prefix(accountId) + albumId
}

export function artist_record_id(accountId: string, artistId: string): string {
  return account_prefix(accountId) + artistId
}

// A file name split at its last ".": "Live.Concert.MP3" gives title "Live.Concert" and
// extension "MP3"; a name without any "." has the whole name as title and no extension.
export function split_file_name(name: string): { title: string; extension: string } {
  const dot = name.lastIndexOf('.')
  if (dot < 0) return { title: name, extension: '' }
  return { title: name.slice(0, dot), extension: name.slice(dot + 1) }
}

// A song is a file whose extension, lower-cased, is one of `audioExtensions`.
export function is_supported_extension(extension: string): boolean {
  return extension !== '' && audioExtensions.includes(extension.toLowerCase())
}

export function is_supported_file(name: string): boolean {
  return is_supported_extension(split_file_name(name).extension)
}

// What a source knows of one file; everything else of the submitted song is a default.
export interface SourceFile {
  id: string
  fileId: string | number
  uid: string
  // The name without its extension: fileName and songName both.
  fileName: string
  // The folder the file lies in, as the source spells paths.
  path: string
  size: number
  // Case kept, without the dot.
  fileExt: string
  audioFrom: AudioFrom
  tag: TagKind
  // Aliyun Drive only.
  driveId?: string
}

// The song as every scanner submits it: album and artists "未知", the default cover, duration
// 0 ("00:00"), no metadata, never played, not liked, created and updated now.
export function new_song(file: SourceFile, now: number): AudioRecord {
  return newAudioRecord(file, now)
}
