// What the drive screens' "确认" and "登出" are made with: the store "config", the router, the
// host's log, the back-end client, the drive clients, the scan of a confirmed choice and core's
// toast.
import { useRouter } from 'vue-router'
import { to_screen } from '../../core/routes'
import { useConfigStore } from '../../core/configStore'
import { use_api_client, use_host } from '../../core/services'
import { toast } from '../../core/late_parts'
import { use_drive_clients } from '../../drive-api'
import { scan_deps } from '../clients'
import type { ConfirmDeps } from './actions'

export function use_drive_actions(): ConfirmDeps {
  const router = useRouter()
  const host = use_host()
  const apiClient = use_api_client()
  return {
    configStore: useConfigStore(),
    navigate: (path) => router.push(to_screen(path)),
    log: host.log,
    backend: apiClient,
    drives: use_drive_clients(),
    scanDeps: () => scan_deps({ log: host.log, apiClient }),
    toast,
  }
}
