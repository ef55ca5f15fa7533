// The drives' authorisation pages, opened in the user's browser by the settings entries
// "阿里云盘" and "百度网盘". The back end's redirect targets finish each exchange and send the
// tokens back as the program's own links.
import { endpoints } from '../../core/endpoints'

const env: Record<string, string | undefined> = (import.meta as { env?: Record<string, string> }).env ?? {}

// Settings of the build: the program's ids on the two open platforms.
export const ALIYUN_APP_ID = env.VITE_CORVELIN_ALIYUN_APP_ID ?? 'c41f7a09e3b26d58a1f0c7e94b3d2a65'
export const BAIDU_APP_KEY = env.VITE_CORVELIN_BAIDU_APP_KEY ?? 'Tq7LmR2xVb9KcN4wHs6PzY3dFg8JeA5u'

export const ALIYUN_SCOPE = 'user:base,file:all:read'
export const BAIDU_SCOPE = 'basic,netdisk'
export const BAIDU_DEVICE_ID = 'app.corvelin'

// `state` is the account the drive is linked for: the back end files the tokens under it.
export function aliyun_authorize_url(accountId: string): string {
  const query = new URLSearchParams([
    ['client_id', ALIYUN_APP_ID],
    ['redirect_uri', `${endpoints().backendBase}/aliyun`],
    ['scope', ALIYUN_SCOPE],
    ['state', accountId],
  ])
  return `${endpoints().aliyunOAuth}/o/oauth/authorize?${query}`
}

export function baidu_authorize_url(accountId: string): string {
  const query = new URLSearchParams([
    ['response_type', 'code'],
    ['client_id', BAIDU_APP_KEY],
    ['redirect_uri', `${endpoints().baiduRedirectHost}/sonrel/baidu`],
    ['scope', BAIDU_SCOPE],
    ['device_id', BAIDU_DEVICE_ID],
    ['display', 'page'],
    ['state', accountId],
  ])
  return `${endpoints().baiduOAuth}/oauth/2.0/authorize?${query}`
}
