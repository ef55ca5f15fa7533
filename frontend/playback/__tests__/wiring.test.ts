import { expect, it } from 'vitest'
import { song } from '../../library-db/__tests__/fixtures'
import { memory_host } from '../../host'
import { playback_account_parts, player_hooks } from '..'
import { flush, make_rig, queued } from './rig'

it('the library views and the account actions reach the controller and the audio manager', async () => {
  const rig = make_rig()
  const created = { audioManager: rig.manager, playOrderController: rig.controller, host: memory_host() }
  const playerHooks = player_hooks(created)
  await queued(rig, [song('a'), song('b'), song('c')], 0)

  playerHooks.remove('b')
  playerHooks.remove('not queued')
  expect(rig.controller.playlist.map((a) => a.id)).toEqual(['a', 'c'])
  expect(playerHooks.playingId()).toBe('a')
  playerHooks.add2Playlist(song('n'), true)
  expect(rig.controller.playlist.map((a) => a.id)).toEqual(['a', 'n', 'c'])
  playerHooks.playWithAudio(song('y', { audioFrom: 'LOCAL_FILE_SYSTEM' }))
  await flush()
  expect(playerHooks.playingId()).toBe('y')
  playerHooks.playAudios([song('x', { audioFrom: 'LOCAL_FILE_SYSTEM' })])
  await flush()
  expect([rig.playlistStore.playing.id, playerHooks.playingId()]).toEqual(['x', 'x'])

  const parts = playback_account_parts(created)
  await parts.player.reset()
  expect(rig.player.commands().at(-1)).toBe('reset')
  await parts.queue.empty()
  expect([rig.controller.playlist.length, rig.playlistStore.playing.id, playerHooks.playingId()]).toEqual([0, '-1', null])
  rig.queue.stored = [song('from another account')]
  await parts.queue.reInit()
  expect(rig.controller.playlist.map((a) => a.id)).toEqual(['from another account'])
})
