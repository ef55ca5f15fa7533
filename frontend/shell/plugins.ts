// The shell's own plugins, installed last at start-up: the component kit, then the router
// (which must be the last plugin, just before the mount).
import type { Plugin } from 'vue'
import ElementPlus from 'element-plus'
import type { Host } from '../host'
import { install_host } from './hostContext'
import { app_router } from './router'

export function shell_plugins(host: Host): Plugin[] {
  install_host(host)
  return [ElementPlus, app_router()]
}
