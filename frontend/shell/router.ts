// The one router instance. Code outside components navigates through `router` too.
import type { Component } from 'vue'
import { createRouter, createWebHistory, type Router, type RouterHistory } from 'vue-router'
import { build_routes, type ScreenName } from './routeTable'
import { LIBRARY_SCREENS } from '../views/screens'

// Every screen of the route table, by its name: one left out, or a name the table does not have,
// fails to compile. Only the first screen (the album grid, in LIBRARY_SCREENS) comes with the
// page; every other screen is a chunk of its own, fetched the first time its route is visited.
const SCREENS: Readonly<Record<ScreenName, Component | (() => Promise<unknown>)>> = {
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
    routes: build_routes((route) => SCREENS[route.name as ScreenName] as Component),
  })
}

let shared: Router | null = null

// Made on first use; the start-up installs it as the last plugin, just before the mount.
export function app_router(): Router {
  shared ??= create_app_router()
  return shared
}
