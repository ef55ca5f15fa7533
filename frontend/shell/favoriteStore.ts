// The store "favoriteStore": the user's playlists in display order, shared by the sidebar and
// the account actions.
import { defineStore } from 'pinia'
import type { FavoriteRecord } from '../library-db'

export const useFavoriteStore = defineStore('favoriteStore', {
  state: () => ({ favorites: [] as FavoriteRecord[] }),
  actions: {
    // In place: whoever holds the list sees it empty.
    clear(): void {
      this.favorites.splice(0, this.favorites.length)
    },
    replace(favorites: FavoriteRecord[]): void {
      this.favorites.splice(0, this.favorites.length, ...favorites)
    },
  },
})

export type FavoriteStore = ReturnType<typeof useFavoriteStore>
