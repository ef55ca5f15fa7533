// The one place the rest of the front end gets drive clients from. The start-up makes the real
// factories and provides them (use_drive_clients()); the scanners get them from their maker.
import type { InjectionKey } from 'vue'
import { use_service } from '../core/services'
import type { DriveClients } from './types'

export type * from './types'

export const DRIVE_CLIENTS: InjectionKey<DriveClients> = Symbol('driveClients')

export const use_drive_clients = (): DriveClients => use_service(DRIVE_CLIENTS)
