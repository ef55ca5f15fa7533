import { describe, expect, it, vi } from 'vitest'
import { song } from '../../library-db/__tests__/fixtures'
import type { AudioRecord } from '../../library-db/records'
import { audio_cache, flush, make_rig, queued, ROOT } from './rig'

const local = (id: string, fields: Partial<AudioRecord> = {}) =>
  song(id, { audioFrom: 'LOCAL_FILE_SYSTEM', path: '/music/folder', fileName: `${id} name`, fileExt: 'flac', duration: 215, ...fields })
const aliyun = (id: string, fields: Partial<AudioRecord> = {}) =>
  song(id, { audioFrom: 'ALIYUN_DRIVE', fileId: `f-${id}`, driveId: 'drive9', size: 4000, duration: 200, ...fields })
const baidu = (id: string, fields: Partial<AudioRecord> = {}) =>
  song(id, { audioFrom: 'BAIDU_DRIVE', fileId: 1234567, size: 5000, duration: 90, ...fields })

describe('the commands each source sends', () => {
  it.each([
    ['a local file', local('l1'), [], [
      ['reset', {}],
      ['play_with_file', { playWithFile: { audio_path: '/music/folder/l1 name.flac', audio_id: 'l1', volume: 0.75, refer_duration: 215 } }],
    ], 'PLAYING'],
    ['a complete cached copy', aliyun('a1'), [['f-a1', 4000]], [
      ['reset', {}],
      ['play_with_file', { playWithFile: { audio_path: audio_cache('f-a1'), audio_id: 'a1', volume: 0.75, refer_duration: 200 } }],
    ], 'PLAYING'],
    ['an Aliyun stream', aliyun('a2'), [], [
      ['reset', {}],
      ['play_with_stream', { playWithStream: { url: 'https://drive/f-a2', cache_path: audio_cache('f-a2'), play_platform: 'ALIYUN_DRIVE', audio_id: 'a2', size: 4000, volume: 0.75, refer_duration: 200 } }],
    ], 'PENDING'],
    ['an Aliyun song one byte short in the cache', aliyun('a3'), [['f-a3', 3999]], [
      ['reset', {}],
      ['play_with_stream', { playWithStream: { url: 'https://drive/f-a3', cache_path: audio_cache('f-a3'), play_platform: 'ALIYUN_DRIVE', audio_id: 'a3', size: 4000, volume: 0.75, refer_duration: 200 } }],
    ], 'PENDING'],
    ['a Baidu stream', baidu('b1'), [], [
      ['reset', {}],
      ['play_with_stream', { playWithStream: { url: 'https://drive/1234567', cache_path: audio_cache('1234567'), play_platform: 'BAIDU_DRIVE', audio_id: 'b1', size: 5000, volume: 0.75, refer_duration: 90 } }],
    ], 'PENDING'],
  ] as const)('%s', async (_name, audio, cached, commands, status) => {
    const rig = make_rig({ config: { 'player.volume': { volume: 75, isMute: false } } })
    for (const [fileId, size] of cached) rig.fs.addFile(audio_cache(fileId), size)
    rig.drives.links.set(String(audio.fileId), `https://drive/${audio.fileId}`)
    await rig.manager.playWithAudio(audio)
    await flush()
    expect(rig.player.sent.map((c) => [c.command, c.args])).toEqual(commands)
    expect(rig.playerStore.status).toBe(status)
    expect(rig.dialogs).toEqual([])
    const incomplete = cached.some(([, size]) => size !== audio.size)
    expect(rig.fs.removed).toEqual(incomplete ? [audio_cache(String(audio.fileId))] : [])
    // A complete copy needs no link.
    expect(rig.drives.calls.length).toBe(cached.length > 0 && !incomplete ? 0 : audio.audioFrom === 'LOCAL_FILE_SYSTEM' ? 0 : 1)
  })

  it.each([
    ['WebDAV', song('w', { audioFrom: 'WEBDAV_DRIVE' }), '桌面端暂不支持WebDAV'],
    ['a failed Aliyun link', aliyun('gone'), '当前音频已失效，请检测云盘文件状态或者顶部刷新媒体库'],
    ['a failed Baidu link', baidu('gone', { fileId: 99 }), '当前音频已失效，请检测云盘文件状态或者顶部刷新媒体库'],
    ['a file id that would leave the cache', aliyun('evil', { fileId: '../../.config' }), '无效的文件 id："../../.config"'],
    ['an empty file id', aliyun('blank', { fileId: '' }), '无效的文件 id：""'],
  ])('%s fails in the error dialog, sends no play, and leaves no spinner', async (_name, audio, message) => {
    const rig = make_rig()
    await rig.manager.playWithAudio(audio)
    await flush()
    expect(rig.player.commands()).toEqual(['reset'])
    expect(rig.dialogs).toEqual([message])
    expect(rig.playerStore.status).toBe('ERR')
    expect(rig.fs.removed).toEqual([])
  })

  it.each([
    [215, 215],
    [215.7, 215],
    [0, 0],
    [-3, null],
    [Number.NaN, null],
    ['215', null],
  ])('refer_duration of a library duration %s is %s', async (duration, expected) => {
    const rig = make_rig()
    await rig.manager.playWithAudio(local('l', { duration: duration as number }))
    await flush()
    expect((rig.player.sent[1].args.playWithFile as { refer_duration: unknown }).refer_duration).toBe(expected)
  })

  it('a failed reset shows the dialog and plays nothing', async () => {
    const rig = make_rig()
    rig.player.resetFailure = { play_status: 'ERR', msg: '未找到可用的音频设备' }
    await rig.manager.playWithAudio(local('l'))
    await flush()
    expect(rig.player.commands()).toEqual(['reset'])
    expect(rig.dialogs).toEqual(['未找到可用的音频设备'])
    expect(rig.playerStore.status).toBe('STOP')
  })

  it('an error dialog still open holds up no later play', async () => {
    const rig = make_rig({ dialogStaysOpen: true })
    await rig.manager.playWithAudio(song('w', { audioFrom: 'WEBDAV_DRIVE' }))
    await flush()
    await rig.manager.playWithAudio(local('next'))
    await flush()
    expect(rig.player.commands()).toEqual(['reset', 'reset', 'play_with_file'])
  })

  it('of two quick plays the later one wins, even when the earlier link answers last', async () => {
    const rig = make_rig()
    let release!: () => void
    rig.drives.held.set('f-slow', new Promise<void>((resolve) => (release = resolve)))
    rig.drives.links.set('f-slow', 'https://drive/slow')
    await rig.manager.playWithAudio(aliyun('slow'))
    await flush()
    // The first play now waits for its link.
    expect(rig.playerStore.status).toBe('PENDING')
    const second = rig.manager.playWithAudio(local('quick'))
    release()
    await second
    await flush()
    expect(rig.player.commands()).toEqual(['reset', 'reset', 'play_with_file'])
    expect(rig.playlistStore.playing.id).toBe('quick')
    expect(rig.playerStore.status).toBe('PLAYING')
  })

  it.each([
    ['a local song', local('next'), ['reset', 'reset', 'play_with_file'], 'PLAYING'],
    ['a song of the other drive', baidu('other'), ['reset', 'reset', 'play_with_stream'], 'PENDING'],
  ])('a drive that never answers a link holds up no later play: %s', async (_name, later, commands, status) => {
    const rig = make_rig()
    rig.drives.held.set('f-hung', new Promise<void>(() => {}))
    rig.drives.links.set(String(later.fileId), 'https://drive/other')
    await rig.manager.playWithAudio(aliyun('hung'))
    // The first play now waits for its link.
    await vi.waitFor(() => expect(rig.drives.calls).toEqual(['aliyun.getDownloadUrl f-hung drive9']))
    await rig.manager.playWithAudio(later)
    await vi.waitFor(() => expect(rig.player.commands()).toEqual(commands))
    expect(rig.playlistStore.playing.id).toBe(later.id)
    expect(rig.playerStore.status).toBe(status)
    expect(rig.dialogs).toEqual([])
  })
})

describe('the pre-cache trigger', () => {
  it('asks once per start, at 20000 ms, for the next entry', async () => {
    const rig = make_rig()
    const songs = [local('l0'), aliyun('a1'), aliyun('a2')]
    await queued(rig, songs)
    rig.drives.links.set('f-a1', 'https://drive/a1')
    rig.drives.links.set('f-a2', 'https://drive/a2')
    rig.drives.sizes.set('f-a1', 4001)
    await rig.manager.playWithIdx(0)
    await flush()
    for (const at of [19500, 20000, 20500, 40000]) rig.player.emit('ontimeupdate', { total_duration: 200000, current_duration: at })
    await flush()
    expect(rig.player.sent.filter((c) => c.command === 'download').map((c) => c.args)).toEqual([
      { size: 4001, url: 'https://drive/a1', absoluteCacheFile: audio_cache('f-a1'), playPlatform: 'ALIYUN_DRIVE' },
    ])
    expect(rig.playerStore.currentTime).toBe(40000)
    // The next start re-arms it; a complete copy of the next song needs no download.
    rig.fs.addFile(audio_cache('f-a1'), 4000)
    rig.player.emit('onstart', 'onstart')
    rig.player.emit('ontimeupdate', { total_duration: 200000, current_duration: 25000 })
    await flush()
    expect(rig.player.commands().filter((c) => c === 'download')).toHaveLength(1)
    expect(rig.log.messages()).toContain('预缓存歌曲:a1,存在且完整')
  })

  it.each([
    ['a one-song queue', 'LIST_LOOP', [] as AudioRecord[]],
    ['a radio pick of the playing song', 'RADIO', [aliyun('a')]],
  ] as const)('skips the song that plays itself: %s', async (_name, mode, radio) => {
    const rig = make_rig({ config: { 'player.playMode': mode }, radio: [...radio] })
    await queued(rig, [aliyun('a')])
    rig.drives.links.set('f-a', 'https://drive/a')
    await rig.manager.playWithIdx(0)
    rig.player.emit('ontimeupdate', { total_duration: 200000, current_duration: 21000 })
    await flush()
    expect(rig.player.commands()).not.toContain('download')
    expect(rig.drives.calls.filter((c) => c.includes('openFile'))).toEqual([])
  })
})

describe('play/pause, next and the end of a song', () => {
  it.each([
    ['STOP', ['status', 'reset', 'play_with_file'], []],
    ['PAUSE', ['status', 'play_or_pause'], []],
    ['PLAYING', ['status', 'play_or_pause'], []],
    ['ERR', ['status'], ['未找到可用的音频设备']],
  ] as const)('with the engine at %s', async (status, commands, dialogs) => {
    const rig = make_rig({ config: { 'player.playing': local('l') } })
    await rig.controller.init()
    rig.player.statusAnswer = { play_status: status, msg: status === 'ERR' ? '未找到可用的音频设备' : '' }
    await rig.manager.playOrPause()
    await flush()
    expect(rig.player.commands()).toEqual(commands)
    expect(rig.dialogs).toEqual(dialogs)
  })

  it('with nothing ever played does nothing', async () => {
    const rig = make_rig()
    await rig.controller.init()
    await rig.manager.playOrPause()
    await flush()
    expect(rig.player.commands()).toEqual([])
    expect(rig.dialogs).toEqual([])
  })

  it('the end of a song repeats it in SINGLE_LOOP while next still moves on', async () => {
    const rig = make_rig({ config: { 'player.playMode': 'SINGLE_LOOP' } })
    await queued(rig, [local('a'), local('b')])
    await rig.manager.playWithIdx(0)
    rig.player.emit('onended', 'onended')
    await flush()
    expect(rig.playlistStore.playing.id).toBe('a')
    expect(rig.player.commands()).toEqual(['reset', 'play_with_file', 'status', 'reset', 'play_with_file'])
    await rig.manager.next()
    expect(rig.playlistStore.playing.id).toBe('b')
  })

  it('the end of the last song in LIST_LOOP plays the first; previou goes back', async () => {
    const rig = make_rig()
    await queued(rig, [local('a'), local('b'), local('c')])
    await rig.manager.playWithIdx(2)
    rig.player.emit('onended', 'onended')
    await flush()
    expect([rig.playlistStore.playing.id, rig.controller.currentIndex]).toEqual(['a', 0])
    await rig.manager.previou()
    expect(rig.playlistStore.playing.id).toBe('c')
  })

  it.each<[string, (rig: ReturnType<typeof make_rig>) => Promise<void>]>([
    ['RADIO with no drive song to pick', async () => {}],
    ['RADIO whose pick fails', async (rig) => {
      rig.controller.audioRepository.getOne = () => Promise.reject(new Error('closed'))
    }],
    ['LIST_LOOP after the playing entry left the queue', async (rig) => {
      await rig.manager.removeAudio(0)
      rig.manager.changePlayMode()
      rig.manager.changePlayMode()
      await flush()
    }],
  ])('the end of a song with nothing to follow (%s) leaves the bar stopped', async (_name, arrange) => {
    const rig = make_rig({ config: { 'player.playMode': 'RADIO' } })
    await queued(rig, [local('a'), local('b')])
    await rig.manager.playWithIdx(0)
    await flush()
    rig.player.emit('onstart', 'onstart')
    rig.player.emit('onbuffer', 1)
    rig.player.emit('ontimeupdate', { current_duration: 215000, total_duration: 215000 })
    await arrange(rig)
    const sent = rig.player.commands().length
    rig.player.emit('onended', 'onended')
    await flush()
    expect(rig.player.commands().slice(sent)).toEqual([])
    expect(rig.playerStore.$state).toMatchObject({ status: 'STOP', currentTime: 0, buffer: 0 })
    // Nothing is left to seek in.
    await rig.manager.seek(1000)
    expect(rig.player.commands().slice(sent)).toEqual([])
  })

  it('a play started while the radio still picks keeps its status', async () => {
    const rig = make_rig({ config: { 'player.playMode': 'RADIO' } })
    await queued(rig, [local('a'), local('b')])
    await rig.manager.playWithIdx(0)
    await flush()
    let answer!: (song: AudioRecord | null) => void
    rig.controller.audioRepository.getOne = () => new Promise((resolve) => (answer = resolve))
    rig.player.emit('onended', 'onended')
    await rig.manager.playWithIdx(1)
    await flush()
    answer(null)
    await flush()
    expect([rig.playlistStore.playing.id, rig.playerStore.status]).toEqual(['b', 'PLAYING'])
  })

  it('a double-click on the playing entry restarts it; playing the playing song again does nothing', async () => {
    const rig = make_rig()
    await queued(rig, [local('a')])
    await rig.manager.playWithIdx(0)
    await rig.manager.playWithIdx(0)
    await rig.manager.playWithAudio(local('a'))
    await flush()
    expect(rig.player.commands()).toEqual(['reset', 'play_with_file', 'reset', 'play_with_file'])
  })
})

describe('queue operations', () => {
  const ids = (rig: ReturnType<typeof make_rig>) => rig.controller.playlist.map((a) => a.id)

  it('a song not queued goes right after the current entry, or to the end with none', async () => {
    const rig = make_rig()
    await queued(rig, ['a', 'b', 'c', 'd', 'e', 'f'].map((id) => local(id)), 2)
    await rig.manager.playWithAudio(local('x'))
    expect([ids(rig).indexOf('x'), rig.controller.currentIndex]).toEqual([3, 3])
    const other = make_rig()
    await queued(other, ['a', 'b', 'c', 'd', 'e', 'f'].map((id) => local(id)))
    await other.manager.playWithAudio(local('x'))
    expect(ids(other).indexOf('x')).toBe(6)
  })

  it.each([
    ['a queued song before the current one, play next', 'a', true, ['b', 'c', 'a', 'd']],
    ['the song right after the current one, play next', 'd', true, ['a', 'b', 'c', 'd']],
    ['a queued song, add', 'a', false, ['a', 'b', 'c', 'd']],
    ['a new song, play next', 'x', true, ['a', 'b', 'c', 'x', 'd']],
    ['a new song, add', 'x', false, ['a', 'b', 'c', 'd', 'x']],
  ])('add2Playlist: %s', async (_name, id, next, expected) => {
    const rig = make_rig()
    await queued(rig, ['a', 'b', 'c', 'd'].map((i) => local(i)), 2)
    rig.manager.add2Playlist(local(id), next)
    expect(ids(rig)).toEqual(expected)
    expect(rig.player.commands()).toEqual([])
  })

  it.each([
    ['LIST_LOOP', ['reset']],
    ['RADIO', []],
  ] as const)('removing the playing entry in %s', async (mode, commands) => {
    const rig = make_rig({ config: { 'player.playMode': mode } })
    await queued(rig, [local('a'), local('b')], 0)
    await rig.manager.removeAudio(0)
    expect(rig.player.commands()).toEqual(commands)
    expect(ids(rig)).toEqual(['b'])
  })

  it('a failed reset keeps the entry; emptying stops the engine; an empty list plays nothing', async () => {
    const rig = make_rig({ config: { 'player.playMode': 'SHUFFLE' } })
    await queued(rig, [local('a'), local('b')], 0)
    rig.player.resetFailure = { play_status: 'ERR', msg: '未找到可用的音频设备' }
    await expect(rig.manager.removeAudio(0)).rejects.toEqual(rig.player.resetFailure)
    expect(ids(rig)).toEqual(['a', 'b'])
    rig.player.resetFailure = null
    await rig.manager.emptyPlaylist()
    expect([ids(rig), rig.playlistStore.playing.id]).toEqual([[], '-1'])
    await rig.manager.playAudios([])
    expect(rig.controller.mode).toBe('LIST_LOOP')
    expect(rig.player.commands()).toEqual(['reset', 'reset'])
  })

  it('playAudios replaces the queue in LIST_LOOP and plays its first entry', async () => {
    const rig = make_rig({ config: { 'player.playMode': 'RADIO' } })
    await queued(rig, [local('old')], 0)
    await rig.manager.playAudios([local('p'), local('q')])
    expect([ids(rig), rig.controller.mode, rig.playlistStore.playing.id]).toEqual([['p', 'q'], 'LIST_LOOP', 'p'])
  })
})

describe('volume, mute, seek and the events', () => {
  it('mute keeps the volume and unmuting sends it again; 0 on the slider mutes', async () => {
    const rig = make_rig({ config: { 'player.volume': { volume: 75, isMute: false } } })
    expect([rig.playerStore.volume, rig.playerStore.isMute]).toEqual([75, false])
    await rig.manager.mute()
    expect(rig.config.config['player.volume']).toEqual({ volume: 75, isMute: true })
    await rig.manager.mute()
    await rig.manager.changeVolume(0)
    expect(rig.player.sent.map((c) => c.args.val)).toEqual([0, 0.75, 0])
    expect(rig.config.config['player.volume']).toEqual({ volume: 0, isMute: true })
    await rig.manager.playWithAudio(local('l'))
    await flush()
    expect((rig.player.sent.at(-1)!.args.playWithFile as { volume: number }).volume).toBe(0)
    // A failed set_volume changes nothing.
    rig.player.volumeFailure = 'x'
    await rig.manager.changeVolume(40)
    expect([rig.playerStore.volume, rig.config.config['player.volume']]).toEqual([0, { volume: 0, isMute: true }])
  })

  it.each([
    [0.5, 200000, 120000, false],
    [0.5, 200000, 99999, true],
    [0.5, 200000, 100000, false],
    [0, 200000, 10, false],
    [1, 240000, 240000, false],
  ])('seek with buffer %s of %s ms to %s: sent %s', async (buffer, duration, position, sent) => {
    const rig = make_rig()
    rig.player.emit('onbuffer', buffer)
    rig.player.emit('onmetadata', { total_duration: duration })
    await rig.manager.seek(position)
    expect(rig.player.commands()).toEqual(sent ? ['seek'] : [])
    expect(rig.playerStore.currentTime).toBe(sent ? position : 0)
  })

  it('a failed seek is logged and leaves the position', async () => {
    const rig = make_rig()
    rig.player.emit('onbuffer', 1)
    rig.player.emit('onmetadata', { total_duration: 1000 })
    rig.player.seekFailure = 'refused'
    await rig.manager.seek(500)
    expect(rig.log.messages()).toEqual(['跳转失败:refused'])
    expect(rig.playerStore.currentTime).toBe(0)
  })

  it.each([
    ['a refused download', 'onstatuschange', { play_status: 'ERR', msg: '由于网盘限制，您被风控了，请稍后再试' }, 'ERR'],
    ['the start', 'onstart', 'onstart', 'PLAYING'],
  ] as const)('%s reported before the answer of play_with_stream stays shown', async (_name, event, payload, status) => {
    const rig = make_rig()
    rig.drives.links.set('f-s', 'https://drive/f-s')
    const answer = rig.player.playWithStream.bind(rig.player)
    rig.player.playWithStream = async (record) => {
      const result = await answer(record)
      rig.player.emit(event, payload as never)
      return result
    }
    await rig.manager.playWithAudio(aliyun('s'))
    await flush()
    expect(rig.player.commands()).toEqual(['reset', 'play_with_stream'])
    expect(rig.playerStore.status).toBe(status)
  })

  it.each([
    ['stored without a length gets the measured one', 0, 200_900, [['a', 200]], '03:20'],
    ['keeps its stored length', 215, 200_900, [], '00:00'],
    ["is not given the engine's unknown length", 0, 3_660_000, [], '00:00'],
  ])('a song %s', async (_name, duration, reported, filled, shown) => {
    const rig = make_rig()
    await queued(rig, [local('a', { duration, durationFmt: '00:00' })])
    await rig.manager.playWithIdx(0)
    rig.player.emit('onmetadata', { total_duration: reported })
    // A second report of the same start stores nothing more.
    rig.player.emit('onmetadata', { total_duration: reported })
    await flush()
    expect(rig.filled).toEqual(filled)
    expect(rig.playlistStore.sequence[0].durationFmt).toBe(shown)
    expect(rig.playerStore.duration).toBe(reported)
  })

  it('mirrors the events into the store, counts starts and toasts stream errors', async () => {
    const rig = make_rig()
    await queued(rig, [local('a')])
    await rig.manager.playWithIdx(0)
    await flush()
    rig.player.emit('onmetadata', { total_duration: 3660000 })
    rig.player.emit('onstart', 'onstart')
    rig.player.emit('onbuffer', 0.25)
    rig.player.emit('ontimeupdate', { total_duration: null, current_duration: 1500 })
    expect([rig.playerStore.status, rig.playerStore.buffer, rig.playerStore.currentTime, rig.playerStore.duration]).toEqual(['PLAYING', 0.25, 1500, null])
    expect(rig.counted).toEqual(['a'])
    rig.player.emit('onstatuschange', { play_status: 'ERR', msg: '由于网盘限制，您被风控了，请稍后再试' })
    expect([rig.playerStore.status, rig.toasts]).toEqual(['ERR', ['由于网盘限制，您被风控了，请稍后再试']])
    rig.player.emit('ondevicechange', 0)
    expect([rig.playerStore.status, rig.playerStore.buffer, rig.playerStore.currentTime]).toEqual(['STOP', 0, 0])
    expect(ROOT).toBe('/data/corvelin')
  })
})
