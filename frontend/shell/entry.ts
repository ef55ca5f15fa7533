// The main window's start with the real host. The library database and the playback plugins
// join through `StartupParts` as they arrive; until then the guest runs without them.
import type { App } from 'vue'
import { native_host } from '../host'
import { playback_plugin } from '../playback'
import AppRoot from './App.vue'
import { shell_plugins } from './plugins'
import { start, type StartupParts } from './startup'

export function start_main_window(parts: Partial<StartupParts> = {}): Promise<{ app: App }> {
  const host = native_host()
  return start(host, {
    root: parts.root ?? AppRoot,
    openDatabase: parts.openDatabase ?? (async () => {}),
    plugins: [playback_plugin(host), ...(parts.plugins ?? []), ...shell_plugins(host)],
    fetch: parts.fetch,
    userInfoTimeLimitMs: parts.userInfoTimeLimitMs,
  })
}
