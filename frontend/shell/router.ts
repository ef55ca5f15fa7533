// The one router instance. Code outside components navigates through `router` too.
import { createRouter, createWebHistory, type Router, type RouterHistory } from 'vue-router'
import ScreenFrame from './layout/ScreenFrame.vue'
import Settings from './settings/Settings.vue'
import Shortcut from './settings/Shortcut.vue'
import AliyunDrive from '../sources/drives/AliyunDrive.vue'
import AliyunDriveFolder from '../sources/drives/AliyunFolder.vue'
import BaiduDriveFolder from '../sources/drives/BaiduFolder.vue'
import { build_routes, type ScreenRoute } from './routeTable'
import Editor from '../sources/editor/Editor.vue'
import WebdavAuth from '../sources/webdav/Auth.vue'
import WebdavFolder from '../sources/webdav/Folder.vue'
import { LIBRARY_SCREENS } from '../views/screens'

const OWN_SCREENS: Record<string, unknown> = {
  Settings,
  Shortcut,
  AliyunDrive,
  AliyunDriveFolder,
  BaiduDriveFolder,
  Editor,
  WebDAVAuth: WebdavAuth,
  WebDAVDriveFolder: WebdavFolder,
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
