// The one router instance. Code outside components navigates through `router` too.
import { createRouter, createWebHistory, type Router, type RouterHistory } from 'vue-router'
import ScreenFrame from './layout/ScreenFrame.vue'
import { build_routes, type ScreenRoute } from './routeTable'
import { LIBRARY_SCREENS } from '../views/screens'

// Only the first screen (the album grid, in LIBRARY_SCREENS) comes with the page; every other
// screen is a chunk of its own, fetched the first time its route is visited.
const OWN_SCREENS: Record<string, unknown> = {
  Settings: () => import('./settings/Settings.vue'),
  Shortcut: () => import('./settings/Shortcut.vue'),
  AliyunDrive: () => import('../sources/drives/AliyunDrive.vue'),
  AliyunDriveFolder: () => import('../sources/drives/AliyunFolder.vue'),
  BaiduDriveFolder: () => import('../sources/drives/BaiduFolder.vue'),
  Editor: () => import('../sources/editor/Editor.vue'),
  WebDAVAuth: () => import('../sources/webdav/Auth.vue'),
  WebDAVDriveFolder: () => import('../sources/webdav/Folder.vue'),
  ...LIBRARY_SCREENS,
}

export function create_app_router(history: RouterHistory = createWebHistory()): Router {
  return createRouter({
    history,
    routes: build_routes((route: ScreenRoute) => (OWN_SCREENS[route.name] ?? ScreenFrame) as never),
  })
}

let shared: Router | null = null

// Made on first use; the start-up installs it as the last plugin, just before the mount.
export function app_router(): Router {
  shared ??= create_app_router()
  return shared
}
