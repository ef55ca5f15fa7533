import { expect, it } from 'vitest'
import { song } from '../../library-db/__tests__/fixtures'
import { newFavoriteRecord } from '../../library-db/records'
import { addAudioToFavorite, queue_menu_items } from '../components/queueMenu'

it('the queue menu offers each user playlist, disabled where the song is already in it; adding appends a copy', async () => {
  const holding = newFavoriteRecord({ uid: '7', favoriteId: 'p1', favoriteName: '晨跑' }, 1)
  const other = newFavoriteRecord({ uid: '7', favoriteId: 'p2', favoriteName: '夜读' }, 1)
  const audio = song('s1')
  holding.audios.push(song('s1'))
  const items = queue_menu_items([holding, other], audio)
  expect(items[1]).toEqual({
    text: '添加到',
    items: [
      { id: 'favorite:u7:p1', text: '晨跑', enabled: false },
      { id: 'favorite:u7:p2', text: '夜读', enabled: true },
    ],
  })
  expect(items.map((item) => ('id' in item ? item.id : 'separator' in item ? '-' : item.text))).toEqual([
    'play', '添加到', '-', 'remove', 'removeAll',
  ])
  const saved: unknown[] = []
  await addAudioToFavorite(other, audio, { modifyFavorite: async (f) => void saved.push(structuredClone(f)) }, () => 42)
  audio.songName = 'changed later'
  expect(saved).toEqual([{ ...other, updateTime: 42, audios: [{ ...song('s1') }] }])
})
