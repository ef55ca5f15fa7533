// The library views by route name. The album grid is the first screen and comes with the page;
// the others are chunks fetched when their route is first visited.
import './styles/rows.css'
import { defineComponent, h } from 'vue'
import TileScreen from './components/TileScreen.vue'
import { ALBUM_TILES, ARTIST_TILES, type TileKind } from './lists/tile_kinds'
import type { Keyed } from './lists/live_list'

// A grid screen of one kind. It declares no props, so the router hands it none of the route's.
function tile_screen<T extends Keyed>(name: string, kind: TileKind<T>) {
  return defineComponent({ name, inheritAttrs: false, setup: () => () => h(TileScreen<T>, { kind }) })
}

const Album = tile_screen('Album', ALBUM_TILES)

export const LIBRARY_SCREENS = {
  Index: Album,
  Album,
  AlbumDetail: () => import('./albums/AlbumDetail.vue'),
  Artist: tile_screen('Artist', ARTIST_TILES),
  ArtistDetail: () => import('./artists/ArtistDetail.vue'),
  Audio: () => import('./songs/Audio.vue'),
  Search: () => import('./search/Search.vue'),
  Favorite: () => import('./playlists/Favorite.vue'),
  TopPick: () => import('./playlists/TopPick.vue'),
  Trending: () => import('./playlists/Trending.vue'),
  RecentlyAdded: () => import('./playlists/RecentlyAdded.vue'),
}
