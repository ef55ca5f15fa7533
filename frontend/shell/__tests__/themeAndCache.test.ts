import { describe, expect, it } from 'vitest'
import { MemoryFileSystem } from '../../host/fs'
import { cache_size_text, clear_audio_cache, size_text } from '../settings/cacheSize'
import { Theme, mix, primary_variables } from '../theme'

describe('cache size text', () => {
  it.each([
    [0, '0 MB'],
    [1_572_864, '1.5 MB'],
    [1_048_576 * 2, '2 MB'],
    [1_234_567, '1.18 MB'],
    [1_073_741_824, '1024 MB'],
    [1_073_741_825, '1 GB'],
    [2_147_483_648, '2 GB'],
    [1_610_612_736, '1.5 GB'],
  ])('%d bytes read %s', (bytes, text) => expect(size_text(bytes)).toBe(text))

  it('counts the whole cache and clears only its audio', async () => {
    const fs = new MemoryFileSystem('/data')
    expect(await cache_size_text(fs)).toBeNull()
    fs.addFile('/data/caches/audios/a.mp3', 1_048_576)
    fs.addFile('/data/caches/lyrics/a.lrc', 524_288)
    expect(await cache_size_text(fs)).toBe('1.5 MB')
    await clear_audio_cache(fs)
    expect(await cache_size_text(fs)).toBe('0.5 MB')
    await clear_audio_cache(fs)
    expect(fs.removed).toEqual(['/data/caches/audios'])
  })
})

describe('primary shades', () => {
  it.each([
    [Theme.Light, '--el-color-primary', '#1DB954'],
    [Theme.Light, '--el-color-primary-light-9', mix('#1DB954', '#ffffff', 0.9)],
    [Theme.Light, '--el-color-primary-dark-2', '#179443'],
    [Theme.Dark, '--el-color-primary', '#1ED760'],
    [Theme.Dark, '--el-color-primary-light-3', '#1b9d49'],
    [Theme.Dark, '--el-color-primary-dark-2', '#4bdf80'],
  ])('%s %s is %s', (theme, name, colour) => expect(primary_variables(theme)[name]).toBe(colour))

  it.each([
    ['#000000', '#ffffff', 0.5, '#808080'],
    ['#1db954', '#1db954', 0.3, '#1db954'],
  ])('mix %s toward %s by %d', (a, b, w, out) => expect(mix(a, b, w)).toBe(out))
})
