// The shell's own plugins, installed last at start-up: the sources' scanners (provided for the
// rescan and the settings screen), the component kit, then the router (which must be the last plugin, just before the
// mount).
import type { App, Plugin } from 'vue'
import { makeInstaller } from 'element-plus'
import { use_api_client, use_host } from '../core/services'
import { toast } from '../core/late_parts'
import { use_drive_clients } from '../drive-api'
import { source_scanners } from '../sources/install'
import { SCANNERS } from './layout/scan'
import { app_router } from './router'

// The kit's installer without its components: each screen imports the components it shows, so
// the page carries only the first screen's, and the others arrive with their screens.
export const component_kit: Plugin = makeInstaller([])

// The scanners are made over the services the root provided.
const scanners_plugin: Plugin = {
  install(app: App) {
    const services = app.runWithContext(() => ({ host: use_host(), apiClient: use_api_client(), drives: use_drive_clients(), toast }))
    app.provide(SCANNERS, source_scanners(services))
  },
}

export function shell_plugins(): Plugin[] {
  return [scanners_plugin, component_kit, app_router()]
}
