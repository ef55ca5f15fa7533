import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { MemoryCredentialStore } from '../../host/credentials'
import { MemoryLogger } from '../../host/log'
import { MemoryKeyValueStoreOpener } from '../../host/store'
import { config_store_auth } from '../apiClient'
import { ApiClient } from '../backend'
import { ConfigKey, ConfigPersistence, credential_name, install_config_persistence, loadConfig } from '../config'
import { useConfigStore, type ConfigStore } from '../configStore'
import { envelope, StandInBackend } from '../../shell/__tests__/standin-backend'

let backend: StandInBackend
let log: MemoryLogger
let credentials: MemoryCredentialStore
let store: ConfigStore
let client: ApiClient

beforeEach(async () => {
  backend = await new StandInBackend().start()
  log = new MemoryLogger()
  credentials = new MemoryCredentialStore()
  const persistence = new ConfigPersistence({ stores: new MemoryKeyValueStoreOpener(), credentials, log, errorToast: () => {} })
  install_config_persistence(persistence)
  await loadConfig(persistence)
  setActivePinia(createPinia())
  store = useConfigStore()
  client = new ApiClient(backend.basicUrl, { auth: config_store_auth(() => store), log })
})

afterEach(async () => {
  // Whatever a test did, no log line may carry a token the back end handed out.
  const lines = log.messages().join('\n')
  expect(lines).not.toMatch(/access-\d|refresh-\d/)
  await backend.stop()
})

async function sign_in(token = backend.accessToken, refreshToken = backend.refreshToken) {
  await store.updateConfig(ConfigKey.accountAuth, { token, refreshToken, tokenExpire: '1', refreshTokenExpire: '2' })
}

function answer_on(path: string, body: unknown) {
  backend.routes.set(`/sonrel${path}`, () => ({ body }))
}

describe('envelope', () => {
  it.each([
    ['data null', { code: 200, msg: 'ok', data: null }, { resolves: null }],
    ['a record', { code: 200, msg: 'ok', data: { a: [1] } }, { resolves: { a: [1] } }],
    ['a failure code', { code: 500, msg: 'x', data: null }, { rejects: 'x' }],
    ['a failure with data', { code: 403, msg: '无权限', data: { a: 1 } }, { rejects: '无权限' }],
  ])('%s', async (_name, body, outcome) => {
    answer_on('/thing', body)
    const call = client.get('/thing')
    if ('resolves' in outcome) await expect(call).resolves.toEqual(outcome.resolves)
    else await expect(call).rejects.toBe(outcome.rejects)
  })

  it('a body that is not JSON rejects with the parse error and is not repeated', async () => {
    answer_on('/thing', '<html>bad gateway</html>')
    await expect(client.post('/thing')).rejects.toBeInstanceOf(SyntaxError)
    expect(backend.requests('/sonrel/thing')).toHaveLength(1)
  })

  it('a transport failure rejects with its error', async () => {
    const dead = new ApiClient('http://127.0.0.1:9/sonrel', { auth: config_store_auth(() => store), log })
    await expect(dead.get('/thing')).rejects.toBeInstanceOf(Error)
  })
})

describe('requests', () => {
  it.each([
    ['signed out', false, undefined],
    ['signed in', true, 'Bearer access-0'],
  ])('%s: content type always, bearer only with tokens', async (_name, signedIn, bearer) => {
    if (signedIn) await sign_in()
    answer_on('/thing', { code: 200, msg: '', data: 1 })
    await client.get('/thing')
    const [request] = backend.requests('/sonrel/thing')
    expect(request.headers['content-type']).toBe('application/json')
    expect(request.headers.authorization).toBe(bearer)
  })

  it.each([
    ['GET with params', 'get', { a: 1, 'b c': 'x y&z' }, '?a=1&b%20c=x%20y%26z', ''],
    ['GET without params', 'get', undefined, '', ''],
    ['POST with params', 'post', { client_id: 'c', n: 2 }, '', '{"client_id":"c","n":2}'],
    ['POST without params', 'post', undefined, '', ''],
    ['DELETE without params', 'delete', undefined, '', ''],
    ['DELETE with params', 'delete', { id: 'x' }, '', '{"id":"x"}'],
  ] as const)('%s', async (_name, method, params, query, body) => {
    answer_on('/thing', { code: 200, msg: '', data: null })
    await client[method]('/thing', params ? { params, requiresAuth: true } : {})
    const [request] = backend.requests('/sonrel/thing')
    expect(request.method).toBe(method.toUpperCase())
    expect(request.query).toBe(query)
    expect(request.body).toBe(body)
  })
})

describe('expired token', () => {
  beforeEach(async () => {
    await sign_in()
    backend.accessToken = 'access-expired' // the stored token no longer counts
  })

  it('refreshes with the expired bearer, stores the new tokens and repeats the call once', async () => {
    await expect(client.get('/sys/v2/user_info')).resolves.toMatchObject({ accountId: '1001' })
    const refresh = backend.requests('/sonrel/sys/refresh/token')
    expect(refresh).toHaveLength(1)
    expect(JSON.parse(refresh[0].body)).toEqual({ refresh_token: 'refresh-0' })
    expect(refresh[0].headers.authorization).toBe('Bearer access-0')
    expect(backend.requests('/sonrel/sys/v2/user_info').map((r) => r.headers.authorization)).toEqual([
      'Bearer access-0',
      'Bearer access-1',
    ])
    const renewed = { token: 'access-1', refreshToken: 'refresh-1', tokenExpire: 1001, refreshTokenExpire: 2001 }
    expect(store.config[ConfigKey.accountAuth]).toEqual(renewed)
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(JSON.parse(credentials.entries.get(credential_name(ConfigKey.accountAuth))!)).toEqual(renewed)
    expect(log.messages()).toEqual(['令牌过期，开始自动刷新令牌', '刷新令牌成功：'])
  })

  it.each([
    // The stand-in echoes the spent refresh token in its msg; the log line must not.
    ['refused', () => void (backend.refreshToken = 'refresh-other'), '刷新令牌失败：无效的刷新令牌 ***'],
    ['answered 200 without tokens', () => backend.routes.set('/sonrel/sys/refresh/token', () => envelope(200, null, 'ok')), '刷新令牌失败：ok'],
  ])('a refresh %s logs the failure, rejects with no reason and keeps the tokens', async (_name, arrange, line) => {
    arrange()
    const before = { ...(store.config[ConfigKey.accountAuth] as object) }
    const outcome = await client.get('/sys/v2/user_info').then(
      () => 'resolved',
      (reason) => ({ reason }),
    )
    expect(outcome).toEqual({ reason: undefined })
    expect(store.config[ConfigKey.accountAuth]).toEqual(before)
    expect(log.messages()).toEqual(['令牌过期，开始自动刷新令牌', line])
  })

  it('calls that expire together share one refresh and each repeats once', async () => {
    const calls = Array.from({ length: 5 }, () => client.get('/sys/v2/user_info'))
    await expect(Promise.all(calls)).resolves.toHaveLength(5)
    expect(backend.requests('/sonrel/sys/refresh/token')).toHaveLength(1)
    expect(backend.requests('/sonrel/sys/v2/user_info')).toHaveLength(10)
    expect(backend.rotations).toBe(1)
  })

  it('a call that meets 402 after another call already refreshed repeats without refreshing', async () => {
    await client.get('/sys/v2/user_info')
    // An answer written before the refresh, arriving after it.
    backend.routes.set('/sonrel/late', (req) =>
      req.headers.authorization === 'Bearer access-0' ? envelope(402) : envelope(200, 'late'),
    )
    store.config[ConfigKey.accountAuth] = { ...(store.config[ConfigKey.accountAuth] as object), token: 'access-0' }
    const late = client.get('/late')
    store.config[ConfigKey.accountAuth] = { ...(store.config[ConfigKey.accountAuth] as object), token: 'access-1' }
    await expect(late).resolves.toBe('late')
    expect(backend.requests('/sonrel/sys/refresh/token')).toHaveLength(1)
  })

  it('a back end that keeps answering 402 ends each call after one refresh', async () => {
    backend.alwaysExpired = true
    await expect(client.get('/sys/v2/user_info')).rejects.toBe('token expired')
    expect(backend.requests('/sonrel/sys/refresh/token')).toHaveLength(1)
    expect(backend.requests('/sonrel/sys/v2/user_info')).toHaveLength(2)
  })

  it('tokens refreshed after a logout are not stored', async () => {
    backend.routes.set('/sonrel/sys/refresh/token', async () => {
      await store.deleteConfigByKeys([ConfigKey.accountAuth])
      return envelope(200, { token: 'access-9', refresh_token: 'refresh-9' })
    })
    backend.routes.set('/sonrel/thing', () => envelope(402))
    await expect(client.get('/thing')).rejects.toBe('failed')
    expect(store.config[ConfigKey.accountAuth]).toBeNull()
  })
})

it('a 402 while signed out sends a refresh with an empty body and rejects', async () => {
  answer_on('/thing', { code: 402, msg: 'expired', data: null })
  await expect(client.get('/thing')).rejects.toBeUndefined()
  const [refresh] = backend.requests('/sonrel/sys/refresh/token')
  expect(refresh.body).toBe('{}')
  expect(refresh.headers.authorization).toBeUndefined()
})
