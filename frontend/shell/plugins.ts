// The shell's own plugins, installed last at start-up: the component kit, then the router
// (which must be the last plugin, just before the mount).
import type { Plugin } from 'vue'
import { makeInstaller } from 'element-plus'
import type { Host } from '../host'
import { install_source_scanners } from '../sources/install'
import { scanners } from './layout/scan'
import { app_router } from './router'

// The kit's installer without its components: each screen imports the components it shows, so
// the page carries only the first screen's, and the others arrive with their screens.
export const component_kit: Plugin = makeInstaller([])

export function shell_plugins(host: Host): Plugin[] {
  install_source_scanners(scanners, host)
  return [component_kit, app_router()]
}
