import { describe, expect, it } from 'vitest'
import { createSSRApp, defineComponent, h } from 'vue'
import { renderToString } from 'vue/server-renderer'
import { RouterView, createMemoryHistory, createRouter } from 'vue-router'
import { ROUTE_TABLE, build_routes } from '../routeTable'

const QUERY_KEYS = [...new Set(ROUTE_TABLE.flatMap((route) => route.query))]
const Screen = defineComponent({ props: ['title', ...QUERY_KEYS], render: () => null })

function router() {
  return createRouter({ history: createMemoryHistory(), routes: build_routes(() => Screen) })
}

describe('route table', () => {
  it('has the nineteen screens with distinct paths and names', () => {
    expect(ROUTE_TABLE).toHaveLength(19)
    expect(new Set(ROUTE_TABLE.map((r) => r.path)).size).toBe(19)
    expect(new Set(ROUTE_TABLE.map((r) => r.name)).size).toBe(19)
  })

  it.each([
    ['/', 'Index', {}],
    ['/index.html', 'Index', {}],
    ['/settings/shortcut', 'Shortcut', {}],
    ['/aliyunDriveFolder?driveId=d1', 'AliyunDriveFolder', { driveId: 'd1' }],
    ['/album/detail?albumId=a7', 'AlbumDetail', { albumId: 'a7' }],
    ['/artist/detail?artistId=x&artistId=y', 'ArtistDetail', { artistId: 'x' }],
    ['/search?keyword=%E5%91%A8%20%E6%9D%B0', 'Search', { keyword: '周 杰' }],
    ['/editor?audioId=u1:9', 'Editor', { audioId: 'u1:9' }],
    ['/favorote?id=uguest:1', 'Favorite', { id: 'uguest:1' }],
    ['/recentlyAdded', 'RecentlyAdded', {}],
  ])('%s is the screen %s and hands it its query', async (path, name, query) => {
    const r = router()
    await r.push(path)
    const route = r.currentRoute.value
    expect(route.name).toBe(name)
    const record = route.matched[0]
    const props = (record.props.default as (to: unknown) => Record<string, unknown>)(route)
    const entry = ROUTE_TABLE.find((e) => e.name === name)!
    expect(props).toEqual({ title: entry.title, ...Object.fromEntries(entry.query.map((k) => [k, undefined])), ...query })
  })

  // A screen that reads none of the route's values must not find them as attributes on its
  // root element (a title there is a tooltip over the whole screen).
  it.each([
    ['/settings', defineComponent({ render: () => h('section', { class: 'screen' }) }), '<section class="screen"></section>'],
    ['/search?keyword=rain', defineComponent({ render: () => h('section') }), '<section></section>'],
    [
      '/search?keyword=rain',
      defineComponent({ props: ['keyword'], setup: (props) => () => h('p', props.keyword) }),
      '<p>rain</p>',
    ],
    // Loaded on first visit, as every screen but the first is: its values still reach it.
    [
      '/aliyunDriveFolder?driveId=bak',
      () => Promise.resolve({ default: defineComponent({ props: ['driveId'], setup: (props) => () => h('p', props.driveId) }) }),
      '<p>bak</p>',
    ],
  ])('%s renders the screen with only the values it declares', async (path, screen, html) => {
    const r = createRouter({ history: createMemoryHistory(), routes: build_routes(() => screen as never) })
    const app = createSSRApp({ render: () => h(RouterView) }).use(r)
    await r.push(path)
    await r.isReady()
    expect(await renderToString(app)).toBe(html)
  })

  it('reaches the user playlist by its name and has no catch-all', async () => {
    const r = router()
    expect(r.resolve({ name: 'Favorite', query: { id: 'u1:x' } }).fullPath).toBe('/favorote?id=u1:x')
    expect(r.resolve('/favorite').matched).toHaveLength(0)
  })
})
