import { createHash } from 'node:crypto'
import { describe, expect, it } from 'vitest'
import {
  album_record_id,
  aliyun_song_id,
  artist_record_id,
  baidu_song_id,
  is_supported_file,
  local_song_id,
  new_song,
  split_file_name,
  webdav_song_id,
} from '../ids'

const md5 = (bytes: Buffer | string) => createHash('md5').update(bytes).digest('hex')

describe('record ids', () => {
  it.each([
    ['local path', local_song_id('/music/歌 1.mp3').id, 'local:' + md5(Buffer.from('/music/歌 1.mp3', 'utf8'))],
    ['Aliyun file id', aliyun_song_id('guest', '63b2f1'), 'uguest:' + md5('63b2f1')],
    ['Baidu fs_id digit by digit', baidu_song_id('42', 123), 'u42:' + md5(Buffer.from([1, 2, 3]))],
    [
      'Baidu fs_id beyond 2^53 as text',
      baidu_song_id('42', '9007199254740993'),
      'u42:' + md5(Buffer.from('9007199254740993'.split('').map(Number))),
    ],
    ['WebDAV href', webdav_song_id('guest', '/Music/歌.mp3').id, 'uguest:' + md5(Buffer.from('/Music/歌.mp3', 'utf8'))],
    ['album', album_record_id('guest', 'alb1'), 'uguest:alb1'],
    ['artist', artist_record_id('7', 'art1'), 'u7:art1'],
  ])('%s', (_, actual, expected) => {
    expect(actual).toBe(expected)
  })

  it('gives local and WebDAV songs the digest as file id', () => {
    const local = local_song_id('/a.mp3')
    expect(local.fileId).toBe(local.id.slice('local:'.length))
    const dav = webdav_song_id('guest', '/a.mp3')
    expect(dav.id).toBe('uguest:' + dav.fileId)
    expect(dav.fileId).toMatch(/^[0-9a-f]{32}$/)
  })

  it('refuses a Baidu id that is not a decimal number', () => {
    expect(() => baidu_song_id('guest', '12a')).toThrow()
  })
})

describe('file names', () => {
  it.each([
    ['Live.Concert.MP3', 'Live.Concert', 'MP3', true],
    ['Song.FLAC', 'Song', 'FLAC', true],
    ['mp3', 'mp3', '', false],
    ['notes.txt', 'notes', 'txt', false],
    ['a.m4a', 'a', 'm4a', true],
    ['trailing.', 'trailing', '', false],
  ])('%s', (name, title, extension, supported) => {
    expect(split_file_name(name)).toEqual({ title, extension })
    expect(is_supported_file(name)).toBe(supported)
  })
})

describe('the submitted song', () => {
  it('carries the defaults every scanner fills', () => {
    const song = new_song(
      {
        id: 'local:x',
        fileId: 'x',
        uid: 'guest',
        fileName: 'Song',
        path: '/music',
        size: 10,
        fileExt: 'FLAC',
        audioFrom: 'LOCAL_FILE_SYSTEM',
        tag: 'local',
      },
      1700000000000,
    )
    expect(song).toEqual({
      id: 'local:x',
      fileId: 'x',
      uid: 'guest',
      fileName: 'Song',
      songName: 'Song',
      path: '/music',
      albumName: '未知',
      albumImg: 'images/default_cover.png',
      artistNames: '未知',
      size: 10,
      fileExt: 'FLAC',
      audioFrom: 'LOCAL_FILE_SYSTEM',
      tags: ['local'],
      duration: 0,
      durationFmt: '00:00',
      createTime: 1700000000000,
      updateTime: 1700000000000,
      hasMetadata: false,
      playCount: 0,
      topPick: -1,
    })
  })
})
