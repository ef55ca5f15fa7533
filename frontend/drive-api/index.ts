// The one place the rest of the front end gets drive clients from. The drive
// module installs the real factories at start-up; tests install stand-ins.
import type { DriveClients } from './types'

export type * from './types'

let installed: DriveClients | null = null

export function install_drive_clients(clients: DriveClients): void {
  installed = clients
}

export function drive_clients(): DriveClients {
  if (!installed) throw new Error('网盘客户端尚未就绪')
  return installed
}
