// Acting on the program's links while the settings screen is shown.
import type { Opener, WindowControl } from '../../host/window'
import type { RoutePath } from '../../core/routes'
import { ConfigKey, type AliyunDriveAuth, type BaiduDriveAuth } from '../../core/config'
import { aliyun_authorize_url, baidu_authorize_url } from '../../sources/drives/connect'
import { endpoints } from '../../core/endpoints'
import { FlowKind, leading_integer, param, parse_deep_link, type PendingFlows } from './deepLinks'
import { dropped } from '../../host/log'

export interface LinkHandlerDeps {
  flows: PendingFlows
  updateConfig(key: string, value: unknown): Promise<void>
  // AccountService's login, started without waiting.
  login(token: string, refreshToken: string, tokenExpire: unknown, refreshTokenExpire: unknown): Promise<void>
  window: WindowControl
  navigate(path: RoutePath): unknown
  log: { info(message: string): void }
}

async function show_main_window(window: WindowControl): Promise<void> {
  await window.show().catch(dropped('显示主窗口失败：'))
  await window.setFocus().catch(dropped('聚焦主窗口失败：'))
}

// Takes the first link of a notification and acts by its kind; answers what was acted on
// (null when the link was ignored). Token values are never logged.
export async function handle_deep_links(urls: unknown, deps: LinkHandlerDeps): Promise<FlowKind | null> {
  const first = Array.isArray(urls) ? urls[0] : undefined
  const link = parse_deep_link(first)
  if (!link) return null
  const { params } = link
  // A link without its tokens cannot complete anything; the flow stays open for the real one.
  const required: Record<FlowKind, string[]> = {
    [FlowKind.Login]: ['at', 'rt'],
    [FlowKind.Aliyun]: ['access_token', 'refresh_token'],
    [FlowKind.Baidu]: ['access_token', 'refresh_token'],
  }
  if (required[link.kind].some((key) => !params.get(key))) {
    deps.log.info(`忽略不完整的授权链接：${link.kind}`)
    return null
  }
  if (!deps.flows.take(link)) {
    deps.log.info(`忽略未发起的授权链接：${link.kind}`)
    return null
  }

  switch (link.kind) {
    case FlowKind.Login: {
      void deps
        .login(param(params, 'at')!, param(params, 'rt')!, param(params, 'tet'), param(params, 'rtet'))
        .catch(dropped('登录失败：'))
      await show_main_window(deps.window)
      break
    }
    case FlowKind.Aliyun: {
      const auth: AliyunDriveAuth = {
        access_token: param(params, 'access_token')!,
        refresh_token: param(params, 'refresh_token')!,
        expires_in: leading_integer(params.get('expires_in')) as number,
      }
      await Promise.all([
        deps.updateConfig(ConfigKey.aliyunAuth, auth),
        deps.updateConfig(ConfigKey.aliyunDriveId, param(params, 'drive_id')),
        deps.updateConfig(ConfigKey.aliyunResourceDriveId, param(params, 'resource_drive_id')),
        deps.updateConfig(ConfigKey.aliyunBackupDriveId, param(params, 'backup_drive_id')),
      ])
      await show_main_window(deps.window)
      deps.navigate('/aliyunDrive')
      break
    }
    case FlowKind.Baidu: {
      const auth: BaiduDriveAuth = {
        access_token: param(params, 'access_token')!,
        refresh_token: param(params, 'refresh_token')!,
        expires_in: leading_integer(params.get('expires_in')) as number,
        scope: param(params, 'scope') as string,
      }
      await deps.updateConfig(ConfigKey.baiduAuth, auth)
      await show_main_window(deps.window)
      deps.navigate('/baiduDriveFolder')
      break
    }
  }
  return link.kind
}

// Marks the flow and opens its page in the default browser. The drive pages carry the account
// the drive is linked for as their state.
export async function begin_flow(kind: FlowKind, flows: PendingFlows, opener: Opener, accountId = ''): Promise<void> {
  if (kind === FlowKind.Login) {
    flows.begin(kind)
    await opener.openUrl(endpoints().loginPage)
    return
  }
  const url = kind === FlowKind.Aliyun ? aliyun_authorize_url(accountId) : baidu_authorize_url(accountId)
  flows.begin(kind, accountId)
  await opener.openUrl(url)
}
