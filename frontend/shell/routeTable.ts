// The main window's screens: path, name and the query keys each screen reads. The router uses
// the browser's history mode; there are no guards, redirects or catch-all route.
import type { Component } from 'vue'
import type { RouteRecordInfo, RouteRecordRaw } from 'vue-router'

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

// The route records, each screen's component chosen by its name. A screen gets its title and the query keys it reads as props, those
// of them it declares: the others would fall through onto its root element as attributes, and
// a "title" there is a tooltip over the whole screen.
export function build_routes(component_for: (route: ScreenRoute) => Component): RouteRecordRaw[] {
  return ROUTE_TABLE.map((route: ScreenRoute) => {
    const component = component_for(route)
    return {
      path: route.path,
      ...(route.alias ? { alias: route.alias } : {}),
      name: route.name,
      component,
      props: (to) => {
        const given: Record<string, unknown> = {
          title: route.title,
          ...Object.fromEntries(route.query.map((key) => [key, first_query_value(to.query[key])])),
        }
        // A screen loaded on first visit is known only once the router has fetched it: the router
        // then keeps the fetched component in the matched record, and that is what declares.
        const shown = to.matched.find((record) => record.name === route.name)?.components?.default ?? component
        const declared = declared_props(shown as Component)
        return Object.fromEntries(Object.entries(given).filter(([key]) => declared.has(key)))
      },
    }
  })
}

// The prop names a component declares, in either of Vue's forms (a list or an object).
function declared_props(component: Component): Set<string> {
  const props = (component as { props?: unknown }).props
  if (Array.isArray(props)) return new Set(props as string[])
  return new Set(props && typeof props === 'object' ? Object.keys(props) : [])
}

function first_query_value(value: unknown): string | undefined {
  const one = Array.isArray(value) ? value[0] : value
  return typeof one === 'string' ? one : undefined
}
