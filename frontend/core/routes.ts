// The main window's screens: path, name and the query keys each screen reads (the shell builds
// the router from this table). Every room navigates by these: a path or name the table does not
// have, or a query key its screen does not read, fails to compile.
import type { LocationQueryValueRaw, RouteLocationRaw, RouteRecordInfo } from 'vue-router'

export interface ScreenRoute {
  path: string
  name: string
  // The screen's heading, handed to the screens that declare it.
  title: string
  query: readonly string[]
  // Another path that shows the same screen.
  alias?: string
}

export const ROUTE_TABLE = [
  // The page loads at "/", so the album grid is the first screen; the host opens the page as
  // "/index.html", which is the same screen.
  { path: '/', name: 'Index', title: '专辑', query: [], alias: '/index.html' },
  { path: '/settings', name: 'Settings', title: '设置', query: [] },
  { path: '/settings/shortcut', name: 'Shortcut', title: '快捷键', query: [] },
  { path: '/aliyunDriveFolder', name: 'AliyunDriveFolder', title: '阿里云盘', query: ['driveId'] },
  { path: '/aliyunDrive', name: 'AliyunDrive', title: '阿里云盘', query: [] },
  { path: '/baiduDriveFolder', name: 'BaiduDriveFolder', title: '百度网盘', query: [] },
  { path: '/webdavDriveFolder', name: 'WebDAVDriveFolder', title: 'WebDAV', query: [] },
  { path: '/webDAVAuth', name: 'WebDAVAuth', title: 'WebDAV', query: [] },
  { path: '/audio', name: 'Audio', title: '曲库', query: [] },
  { path: '/album', name: 'Album', title: '专辑', query: [] },
  { path: '/album/detail', name: 'AlbumDetail', title: '专辑', query: ['albumId'] },
  { path: '/artist', name: 'Artist', title: '歌手', query: [] },
  { path: '/artist/detail', name: 'ArtistDetail', title: '歌手', query: ['artistId'] },
  { path: '/search', name: 'Search', title: '搜索', query: ['keyword'] },
  { path: '/editor', name: 'Editor', title: '编辑', query: ['audioId'] },
  // Spelled so; links reach the user-playlist screen by its name.
  { path: '/favorote', name: 'Favorite', title: '歌单', query: ['id'] },
  { path: '/topPick', name: 'TopPick', title: '收藏', query: [] },
  { path: '/trending', name: 'Trending', title: '听歌榜单', query: [] },
  { path: '/recentlyAdded', name: 'RecentlyAdded', title: '最近添加', query: [] },
] as const satisfies readonly ScreenRoute[]

// The screens' names: a name the table does not have fails to compile, in the screens' map as
// in a link or a navigation by name.
export type ScreenName = (typeof ROUTE_TABLE)[number]['name']

type Screen = (typeof ROUTE_TABLE)[number]
declare module 'vue-router' {
  interface TypesConfig {
    RouteNamedMap: { [S in Screen as S['name']]: RouteRecordInfo<S['name'], S['path'], Record<never, never>, Record<never, never>> }
  }
}

// A screen's path, and the query keys that screen reads.
export type RoutePath = Screen['path']
export type ScreenQuery<P extends RoutePath> = Extract<Screen, { path: P }>['query'][number]

// The navigation to one screen, with the query values it is opened with.
export function to_screen<P extends RoutePath>(
  path: P,
  query?: { [K in ScreenQuery<P>]?: LocationQueryValueRaw },
): RouteLocationRaw {
  return query ? { path, query } : path
}
