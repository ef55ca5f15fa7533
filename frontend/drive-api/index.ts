// The one place the rest of the front end gets drive clients from. The start-up makes the real
// factories, installs them for scanners and provides them to components (use_drive_clients());
// tests install stand-ins.
import type { InjectionKey } from 'vue'
import { use_service } from '../core/services'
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

export const DRIVE_CLIENTS: InjectionKey<DriveClients> = Symbol('driveClients')

export const use_drive_clients = (): DriveClients => use_service(DRIVE_CLIENTS)
