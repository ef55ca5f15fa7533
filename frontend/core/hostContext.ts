// The host the screens talk to: the native one in the program, the stand-in in tests. The
// start-up installs it before the mount; screens read it when they are created.
import { native_host, type Host } from '../host'

let shared: Host | null = null

export function install_host(host: Host | null): void {
  shared = host
}

export function current_host(): Host {
  shared ??= native_host()
  return shared
}
