// The library views by route name. The album grid is the first screen and comes with the page;
// the others are chunks fetched when their route is first visited.
import './styles/rows.css'
import Album from './albums/Album.vue'

export const LIBRARY_SCREENS = {
  Index: Album,
  Album,
  AlbumDetail: () => import('./albums/AlbumDetail.vue'),
  Artist: () => import('./artists/Artist.vue'),
  ArtistDetail: () => import('./artists/ArtistDetail.vue'),
  Audio: () => import('./songs/Audio.vue'),
  Search: () => import('./search/Search.vue'),
  Favorite: () => import('./playlists/Favorite.vue'),
  TopPick: () => import('./playlists/TopPick.vue'),
  Trending: () => import('./playlists/Trending.vue'),
  RecentlyAdded: () => import('./playlists/RecentlyAdded.vue'),
}
