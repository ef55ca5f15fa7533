// The route records of the main window's screens (core/routes.ts). The router uses the browser's
// history mode; there are no guards, redirects or catch-all route.
import type { Component } from 'vue'
import type { RouteRecordRaw } from 'vue-router'
import { ROUTE_TABLE, type ScreenRoute } from '../core/routes'

export { ROUTE_TABLE, type ScreenName, type ScreenRoute } from '../core/routes'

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
