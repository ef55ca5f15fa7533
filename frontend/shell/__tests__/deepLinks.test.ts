import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { MemoryOpener, MemoryWindow } from '../../host/window'
import { ConfigKey } from '../../core/config'
import { reset_endpoints, set_endpoints } from '../../core/endpoints'
import { FLOW_LIFETIME_MS, FlowKind, LINK_PREFIX, PendingFlows, leading_integer, parse_deep_link } from '../settings/deepLinks'
import { begin_flow, handle_deep_links, type LinkHandlerDeps } from '../settings/linkHandler'

describe('link parsing', () => {
  it.each([
    ['corvelin://authorized_sonrel?at=a&rt=r&tet=1&rtet=2', FlowKind.Login, { at: 'a', rt: 'r', tet: '1', rtet: '2' }],
    ['corvelin://authorized_sonrel/?at=a%2Bb&rt=r', FlowKind.Login, { at: 'a+b', rt: 'r' }],
    // Only the part before a second "?" is the query.
    ['corvelin://authorized_baidu_drive?access_token=t?x=1&refresh_token=r', FlowKind.Baidu, { access_token: 't' }],
    ['corvelin://authorized_aliyun_drive?access_token=t&expires_in=7200', FlowKind.Aliyun, { access_token: 't', expires_in: '7200' }],
    ['corvelin://authorized_aliyun_drive', FlowKind.Aliyun, {}],
  ])('%s', (url, kind, params) => {
    const link = parse_deep_link(url)!
    expect(link.kind).toBe(kind)
    expect(Object.fromEntries(link.params)).toEqual(params)
  })

  it.each([['corvelin://other?at=a'], ['https://authorized_sonrel?at=a'], [' corvelin://authorized_sonrel'], [42], [undefined]])(
    '%j is no link of ours',
    (url) => expect(parse_deep_link(url)).toBeNull(),
  )

  it.each([
    ['7200', 7200],
    ['7200s', 7200],
    [' 15', 15],
    ['x1', undefined],
    ['', undefined],
    [null, undefined],
  ])('leading whole number of %j is %j', (text, value) => expect(leading_integer(text)).toBe(value))
})

describe('pending flows', () => {
  let now: number
  let flows: PendingFlows
  beforeEach(() => {
    now = 1000
    flows = new PendingFlows(() => now)
  })
  const link = (kind: FlowKind, query = '') => parse_deep_link(
    { login: 'corvelin://authorized_sonrel', aliyun: 'corvelin://authorized_aliyun_drive', baidu: 'corvelin://authorized_baidu_drive' }[kind] + query,
  )!

  it.each([
    ['no flow started', () => {}, link(FlowKind.Login), false],
    ['a flow of another kind', () => flows.begin(FlowKind.Aliyun), link(FlowKind.Login), false],
    ['the started flow', () => flows.begin(FlowKind.Login), link(FlowKind.Login), true],
    ['a flow past its lifetime', () => { flows.begin(FlowKind.Baidu); now += FLOW_LIFETIME_MS + 1 }, link(FlowKind.Baidu), false],
    ['a foreign state', () => flows.begin(FlowKind.Aliyun, '1001'), link(FlowKind.Aliyun, '?state=forged'), false],
    ['a state where the request carried none', () => flows.begin(FlowKind.Login), link(FlowKind.Login, '?state=1001'), false],
    ['a link without a state', () => flows.begin(FlowKind.Baidu, '1001'), link(FlowKind.Baidu), true],
  ])('%s: accepted %s', (_, setup, l, accepted) => {
    setup()
    expect(flows.take(l)).toBe(accepted)
  })

  it('accepts the flow once, with the state its request carried', () => {
    flows.begin(FlowKind.Aliyun, '1001')
    expect(flows.take(link(FlowKind.Aliyun, '?state=1001'))).toBe(true)
    expect(flows.take(link(FlowKind.Aliyun, '?state=1001'))).toBe(false)
  })
})

describe('acting on links', () => {
  let flows: PendingFlows
  let config: Record<string, unknown>
  let deps: LinkHandlerDeps
  let window: MemoryWindow
  const navigated: string[] = []
  beforeEach(() => {
    flows = new PendingFlows()
    config = {}
    window = new MemoryWindow()
    navigated.length = 0
    deps = {
      flows,
      updateConfig: async (key, value) => void (config[key] = value),
      login: vi.fn(async () => {}),
      window,
      navigate: (path) => navigated.push(path),
      log: { info: () => {} },
    }
  })

  it('signs in with the four values of a login link after the login button', async () => {
    flows.begin(FlowKind.Login)
    const acted = await handle_deep_links(['corvelin://authorized_sonrel?at=A&rt=R&tet=100&rtet=200', 'corvelin://x'], deps)
    expect(acted).toBe(FlowKind.Login)
    expect(deps.login).toHaveBeenCalledWith('A', 'R', '100', '200')
    expect(window.calls).toEqual(['show', 'set_focus'])
  })

  it('stores an Aliyun link with a numeric expiry and goes to the drive', async () => {
    flows.begin(FlowKind.Aliyun)
    await handle_deep_links(
      ['corvelin://authorized_aliyun_drive?access_token=T&refresh_token=R&expires_in=7200&drive_id=d&resource_drive_id=r&backup_drive_id=b'],
      deps,
    )
    expect(config).toEqual({
      [ConfigKey.aliyunAuth]: { access_token: 'T', refresh_token: 'R', expires_in: 7200 },
      [ConfigKey.aliyunDriveId]: 'd',
      [ConfigKey.aliyunResourceDriveId]: 'r',
      [ConfigKey.aliyunBackupDriveId]: 'b',
    })
    expect(navigated).toEqual(['/aliyunDrive'])
  })

  it('stores a Baidu link and goes to its folder picker', async () => {
    flows.begin(FlowKind.Baidu)
    await handle_deep_links(['corvelin://authorized_baidu_drive?access_token=T&refresh_token=R&expires_in=2592000&scope=basic'], deps)
    expect(config[ConfigKey.baiduAuth]).toEqual({ access_token: 'T', refresh_token: 'R', expires_in: 2592000, scope: 'basic' })
    expect(navigated).toEqual(['/baiduDriveFolder'])
  })

  it.each([
    ['a login nobody started', null, ['corvelin://authorized_sonrel?at=A&rt=R']],
    ['a login link without tokens', FlowKind.Login, ['corvelin://authorized_sonrel?tet=1']],
    ['a Baidu link while an Aliyun flow waits', FlowKind.Aliyun, ['corvelin://authorized_baidu_drive?access_token=T&refresh_token=R']],
    ['an unknown link', FlowKind.Login, ['corvelin://authorized_other?at=A&rt=R']],
    ['an empty notification', FlowKind.Login, []],
    ['our link behind another', FlowKind.Login, ['https://example.test/', 'corvelin://authorized_sonrel?at=A&rt=R']],
  ])('ignores %s', async (_, started, urls) => {
    if (started) flows.begin(started)
    expect(await handle_deep_links(urls, deps)).toBeNull()
    expect(deps.login).not.toHaveBeenCalled()
    expect(config).toEqual({})
    expect(window.calls).toEqual([])
  })

  it('keeps a flow open after an incomplete link, for the real one', async () => {
    flows.begin(FlowKind.Login)
    await handle_deep_links(['corvelin://authorized_sonrel?at=A'], deps)
    expect(await handle_deep_links(['corvelin://authorized_sonrel?at=A&rt=R'], deps)).toBe(FlowKind.Login)
  })
})

describe('authorisation pages', () => {
  afterEach(() => reset_endpoints())

  it.each([
    [
      FlowKind.Aliyun,
      'https://drive.test/o/oauth/authorize?client_id=c41f7a09e3b26d58a1f0c7e94b3d2a65' +
        '&redirect_uri=https%3A%2F%2Fapi.test%2Fsonrel%2Faliyun&scope=user%3Abase%2Cfile%3Aall%3Aread&state=u+1%261',
    ],
    [
      FlowKind.Baidu,
      'https://baidu.test/oauth/2.0/authorize?response_type=code&client_id=Tq7LmR2xVb9KcN4wHs6PzY3dFg8JeA5u' +
        '&redirect_uri=https%3A%2F%2Fapi2.test%2Fsonrel%2Fbaidu&scope=basic%2Cnetdisk&device_id=app.corvelin&display=page&state=u+1%261',
    ],
  ])('%s: the query in order, escaped, with the account as state', async (kind, url) => {
    set_endpoints({ backendBase: 'https://api.test/sonrel', aliyunOAuth: 'https://drive.test', baiduOAuth: 'https://baidu.test', baiduRedirectHost: 'https://api2.test' })
    const flows = new PendingFlows()
    const opener = new MemoryOpener()
    await begin_flow(kind, flows, opener, 'u 1&1')
    expect(opener.opened).toEqual([url])
    expect(flows.pending(kind)).toBe(true)
    expect(flows.take(parse_deep_link(`${LINK_PREFIX[kind]}?state=u+1%261`)!)).toBe(true)
  })
})
