// What the drive screens' "确认" and "登出" are made with: the store "config", the router, the
// host's log and the scan of a confirmed choice.
import { useRouter } from 'vue-router'
import { useConfigStore } from '../../core/configStore'
import { use_host } from '../../core/services'
import { scan_deps } from '../clients'
import type { ConfirmDeps } from './actions'

export function use_drive_actions(): ConfirmDeps {
  const router = useRouter()
  const host = use_host()
  return {
    configStore: useConfigStore(),
    navigate: (path: string) => router.push(path),
    log: host.log,
    scanDeps: () => scan_deps(host),
  }
}
