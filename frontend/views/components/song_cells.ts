// The parts of a song row's cells: tag chips, the album link and the artist links. Functional
// components (no instance, no render effect of their own): a song list draws dozens of rows at
// a time, each with several of them.
import { h, toDisplayString, type FunctionalComponent } from 'vue'
import { RouterLink } from 'vue-router'
import { artistFormat, tag_kind } from '../lists/songs'

// A small chip: the content in a 1 px border of the given colour.
export const Tag: FunctionalComponent<{ color: string; content: string }> = (props) =>
  h('span', { class: 'lib-tag', style: { borderColor: props.color, color: props.color } }, toDisplayString(props.content))
Tag.props = { color: { type: String, required: true }, content: { type: String, required: true } }

// A song's tag chips, and "收藏" when it is liked and the list shows that.
export const SongTags: FunctionalComponent<{ tags?: unknown[]; topPick?: number; showLiked?: boolean }> = (props) => {
  const chips = (props.tags ?? []).map((tag, i) => h(Tag, { key: i, color: tag_kind(tag).color, content: tag_kind(tag).label }))
  if (props.showLiked && props.topPick !== undefined && props.topPick !== -1) chips.push(h(Tag, { color: 'orange', content: '收藏' }))
  return chips
}
SongTags.props = { tags: Array, topPick: Number, showLiked: Boolean }

// A song's album: a link to the album page when the song has an album id, else plain text.
export const AlbumLink: FunctionalComponent<{ albumId?: string; albumName?: string }> = ({ albumId, albumName }) =>
  albumId
    ? h(RouterLink, { class: 'lib-link', to: { path: '/album/detail', query: { albumId } } }, () => toDisplayString(albumName))
    : h('span', toDisplayString(albumName))
AlbumLink.props = { albumId: String, albumName: String }

// A song's artists: one link per (id, name) pair, 5 px apart; plain text without ids.
export const ArtistLinks: FunctionalComponent<{ artistIds?: string; artistNames?: string }> = ({ artistIds, artistNames }) =>
  artistIds
    ? artistFormat(artistIds, artistNames).map((artist) =>
        h(
          RouterLink,
          { key: artist.artistId, class: 'lib-link', to: { path: '/artist/detail', query: { artistId: artist.artistId } } },
          () => toDisplayString(artist.artistName),
        ),
      )
    : h('span', toDisplayString(artistNames))
ArtistLinks.props = { artistIds: String, artistNames: String }
