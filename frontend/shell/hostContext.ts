// The host the screens talk to: the native one in the program, the stand-in in tests. The
// start-up installs it before the mount; screens read it when they are created.
import { native_host, type Host } from '../host'
import { log_dropped_errors_to } from '../host/log'

let shared: Host | null = null

export function install_host(host: Host | null): void {
  shared = host
  log_dropped_errors_to(host?.log ?? null)
}

export function current_host(): Host {
  if (shared) return shared
  const host = native_host()
  install_host(host)
  return host
}
