import { describe, expect, it } from 'vitest'
import { MemoryPlayer, native_player, type Player } from './player'

// The stand-in records what the real wrapper sends, so tests over it check the wire form.
describe('player commands', () => {
  const file = { audio_path: '/m/a.flac', audio_id: 'local:1', volume: 0.5, refer_duration: 215 }
  const stream = { url: 'https://d/x', cache_path: '/c/x', play_platform: 'BAIDU_DRIVE' as const, audio_id: 'u1:x', size: 9, volume: 1, refer_duration: null }
  const download = { size: 9, url: 'https://d/x', absoluteCacheFile: '/c/x', playPlatform: 'ALIYUN_DRIVE' as const }
  it.each([
    ['play_with_file', (p: Player) => p.playWithFile(file)],
    ['play_with_stream', (p: Player) => p.playWithStream(stream)],
    ['play_or_pause', (p: Player) => p.playOrPause()],
    ['status', (p: Player) => p.status()],
    ['set_volume', (p: Player) => p.setVolume(0.25)],
    ['reset', (p: Player) => p.reset()],
    ['seek', (p: Player) => p.seek(120000)],
    ['download', (p: Player) => p.download(download)],
  ])('%s', async (command, act) => {
    const calls: Array<{ command: string; args: unknown }> = []
    await act(native_player(async <T>(name: string, args?: object) => {
      calls.push({ command: name, args: args ?? {} })
      return null as T
    }))
    const memory = new MemoryPlayer()
    await act(memory)
    expect(calls).toEqual(memory.sent)
    expect(calls[0].command).toBe(command)
  })
})
