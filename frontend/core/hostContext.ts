// The host for code outside components (scanners, services, the start-up's tasks): the native
// one in the program, the stand-in in tests. The start installs it before anything runs;
// components read it through use_host().
import type { Host } from '../host'
import { log_dropped_errors_to } from '../host/log'

let shared: Host | null = null

export function install_host(host: Host | null): void {
  shared = host
  log_dropped_errors_to(host?.log ?? null)
}

export function current_host(): Host {
  if (!shared) throw new Error('宿主尚未安装')
  return shared
}
