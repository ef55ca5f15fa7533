// Every outside address the front end talks to or hands to the browser, in one record.
//
// The defaults are settings of the build: each can be replaced at build time through the
// environment variable named beside it (Vite puts VITE_* variables into import.meta.env), and
// tests replace them at run time with set_endpoints() to point at servers on 127.0.0.1.
// Nothing else in the front end writes a host name.

export interface Endpoints {
  // Base of the back-end API, ending in "/sonrel"; every back-end path is appended to it.
  backendBase: string
  // The phone-login page opened in the user's browser.
  loginPage: string
  // The synchronisation service's WebSocket base (scheme "wss").
  syncHost: string
  // Second back-end host that carries the Baidu OAuth redirect target.
  baiduRedirectHost: string
  // Aliyun Drive's web host, which serves the OAuth page "/o/oauth/authorize".
  aliyunOAuth: string
  // Aliyun Drive's open-platform API host.
  aliyunApi: string
  // Baidu's open-platform host, which serves the OAuth page "/oauth/2.0/authorize".
  baiduOAuth: string
  // The Netdisk xpan API host.
  baiduApi: string
  // The User-Agent the xpan API expects of its clients: the Netdisk web host's name.
  baiduUserAgent: string
  // Outside music catalogue: the unified request endpoint's base (search), the lyric
  // endpoint's base, and the web site's bare host name (pictures and referers are built on it
  // with their own scheme).
  catalogueRequest: string
  catalogueLyric: string
  catalogueWebHost: string
  // OpenAI-compatible chat-completion service: scheme and host; the path is the client's.
  chatCompletion: string
  // Update manifests: "{{target}}/{{arch}}/{{current_version}}" are filled in by the updater.
  update: string
}

const env: Record<string, string | undefined> = (import.meta as { env?: Record<string, string> }).env ?? {}

// The maker's own hosts are not known to the source tree; a build for release sets them. The
// ".invalid" names can never resolve, so a build without them fails fast instead of talking
// to a stranger's server.
const apiHost = env.VITE_CORVELIN_API_HOST ?? 'https://api.corvelin.invalid'

function build_defaults(): Endpoints {
  return {
    backendBase: env.VITE_CORVELIN_BACKEND_BASE ?? `${apiHost}/sonrel`,
    loginPage: env.VITE_CORVELIN_LOGIN_PAGE ?? `${apiHost}/auth/phone`,
    syncHost: env.VITE_CORVELIN_SYNC_HOST ?? 'wss://sync.corvelin.invalid',
    baiduRedirectHost: env.VITE_CORVELIN_BAIDU_REDIRECT_HOST ?? 'https://api2.corvelin.invalid',
    aliyunOAuth: env.VITE_CORVELIN_ALIYUN_OAUTH ?? 'https://www.alipan.com',
    aliyunApi: env.VITE_CORVELIN_ALIYUN_API ?? 'https://openapi.alipan.com',
    baiduOAuth: env.VITE_CORVELIN_BAIDU_OAUTH ?? 'https://openapi.baidu.com',
    baiduApi: env.VITE_CORVELIN_BAIDU_API ?? 'https://pan.baidu.com',
    baiduUserAgent: env.VITE_CORVELIN_BAIDU_USER_AGENT ?? 'pan.baidu.com',
    catalogueRequest: env.VITE_CORVELIN_CATALOGUE_REQUEST ?? 'https://u.y.qq.com',
    catalogueLyric: env.VITE_CORVELIN_CATALOGUE_LYRIC ?? 'https://c.y.qq.com',
    catalogueWebHost: env.VITE_CORVELIN_CATALOGUE_WEB_HOST ?? 'y.qq.com',
    chatCompletion: env.VITE_CORVELIN_CHAT_COMPLETION ?? 'https://dashscope.aliyuncs.com',
    update: env.VITE_CORVELIN_UPDATE ?? 'https://update.corvelin.invalid/release/{{target}}/{{arch}}/{{current_version}}.json',
  }
}

let current: Endpoints = build_defaults()

export function endpoints(): Readonly<Endpoints> {
  return current
}

// Replaces some addresses for the rest of the page's life (tests, development builds).
export function set_endpoints(changes: Partial<Endpoints>): void {
  current = { ...current, ...changes }
}

export function reset_endpoints(): void {
  current = build_defaults()
}

// Takes the addresses a test build of the program was started with; names that are not
// endpoints are left out.
export function apply_endpoints(given: Record<string, string> | null): void {
  if (!given) return
  const known = Object.keys(build_defaults())
  set_endpoints(Object.fromEntries(Object.entries(given).filter(([name]) => known.includes(name))))
}
