// The library views by route name.
import './styles/rows.css'
import Album from './albums/Album.vue'
import AlbumDetail from './albums/AlbumDetail.vue'
import Artist from './artists/Artist.vue'
import ArtistDetail from './artists/ArtistDetail.vue'
import Audio from './songs/Audio.vue'
import Search from './search/Search.vue'
import Favorite from './playlists/Favorite.vue'
import TopPick from './playlists/TopPick.vue'
import Trending from './playlists/Trending.vue'
import RecentlyAdded from './playlists/RecentlyAdded.vue'

export const LIBRARY_SCREENS = {
  Index: Album,
  Album,
  AlbumDetail,
  Artist,
  ArtistDetail,
  Audio,
  Search,
  Favorite,
  TopPick,
  Trending,
  RecentlyAdded,
}
