import { describe, expect, it } from 'vitest'
import { base64_to_bytes, bytes_to_base64 } from './bytes'
import { native_credential_store } from './credentials'
import { join_path, native_file_system } from './fs'
import { dropped, log_dropped_errors_to, LogLevel, MemoryLogger, native_logger } from './log'
import { native_process } from './process'
import { native_store_opener } from './store'
import { native_system_info } from './system'
import { native_webdav } from './webdav'

// The native plugins are built against these command names and argument shapes. The window,
// dialog, menu and updater wrappers are checked against the real program (program.test.ts).
function recorder(answer: unknown = null) {
  const calls: Array<[string, unknown]> = []
  const call = async <T>(command: string, args?: object): Promise<T> => {
    calls.push([command, args ?? {}])
    return answer as T
  }
  return { calls, call }
}

describe('native commands', () => {
  it.each([
    ['store set', async (c: any) => (await native_store_opener(c).open('.config')).set('theme', 'DARK'), ['plugin:store|set', { path: '.config', key: 'theme', value: 'DARK' }]],
    ['store delete', async (c: any) => (await native_store_opener(c).open('.config')).delete('theme'), ['plugin:store|delete', { path: '.config', key: 'theme' }]],
    ['store entries', async (c: any) => (await native_store_opener(c).open('.config')).entries(), ['plugin:store|entries', { path: '.config' }]],
    ['credential set', async (c: any) => native_credential_store(c).set('n', 's', 'f1'), ['plugin:credentials|set', { key: 'n', value: 's', owner: 'f1' }]],
    ['credential get', async (c: any) => native_credential_store(c).get('n', null), ['plugin:credentials|get', { key: 'n', owner: null }]],
    ['credential delete of every entry', async (c: any) => native_credential_store(c).delete('n'), ['plugin:credentials|delete', { key: 'n' }]],
    ['credential delete of an owner\'s', async (c: any) => native_credential_store(c).delete('n', null), ['plugin:credentials|delete', { key: 'n', owner: null }]],
    ['store asides', async (c: any) => native_store_opener(c).asides('.config'), ['plugin:store|asides', { path: '.config' }]],
    ['log warn', async (c: any) => native_logger(c).warn('x'), ['plugin:log|log', { level: 'warn', message: 'x' }]],
    ['log debug', async (c: any) => native_logger(c).debug('x'), ['plugin:log|log', { level: 'debug', message: 'x' }]],
    ['exit', async (c: any) => native_process(c).exit(0), ['plugin:process|exit', { code: 0 }]],
    ['os arch', async (c: any) => native_system_info(c).arch(), ['plugin:os|arch', {}]],
    ['remove', async (c: any) => native_file_system(c).remove('/a/b'), ['plugin:fs|remove', { path: '/a/b', recursive: false }]],
    ['write text', async (c: any) => native_file_system(c).writeTextFile('/a/b.lrc', 'x'), ['plugin:fs|write_text_file', { path: '/a/b.lrc', data: 'x' }]],
    ['write bytes', async (c: any) => native_file_system(c).writeFile('/a/c.png', Uint8Array.of(0x89, 0x50, 0, 255)), ['plugin:fs|write_file', { path: '/a/c.png', data: 'iVAA/w==' }]],
    ['mkdir', async (c: any) => native_file_system(c).mkdir('/a/b'), ['plugin:fs|mkdir', { path: '/a/b', recursive: true }]],
    ['WebDAV ping', async (c: any) => native_webdav(c).ping({ url: 'http://h', username: '', password: '' }), ['ping_by_webdav', { auth: { url: 'http://h', username: '', password: '' } }]],
    ['WebDAV listing', async (c: any) => native_webdav(c).listFile({ path: '/a', auth: { url: 'http://h' } }), ['list_file_by_webdav', { listFile: { path: '/a', auth: { url: 'http://h' } } }]],
    ['local data folder', async (c: any) => native_file_system(c).appLocalDataDir(), ['plugin:path|resolve_directory', { directory: 'appLocalData' }]],
    ['web storage folder', async (c: any) => native_file_system(c).webStorageDir(), ['plugin:path|resolve_directory', { directory: 'appWebData' }]],
  ])('%s', async (_name, act, expected) => {
    const { calls, call } = recorder(7)
    await act(call)
    expect(calls.at(-1)).toEqual(expected)
  })

  it('read bytes come as one Base64 text and reach the caller as bytes', async () => {
    const { calls, call } = recorder('iVAA/w==')
    expect(await native_file_system(call).readFile('/a/c.png')).toEqual(Uint8Array.of(0x89, 0x50, 0, 255))
    expect(calls).toEqual([['plugin:fs|read_file', { path: '/a/c.png' }]])
  })

  it('store get tells a missing key from a stored null', async () => {
    // load, then has/get for 'a' (absent) and for 'b' (a stored null)
    const answers: unknown[] = [null, false, true, null]
    const store = await native_store_opener(async <T>() => answers.shift() as T).open('.config')
    expect(await store.get('a')).toBeUndefined()
    expect(await store.get('b')).toBeNull()
  })

  it('a failing log call never reaches the caller', async () => {
    expect(() => native_logger(() => Promise.reject(new Error('x'))).info('y')).not.toThrow()
  })
})

describe('dropped errors', () => {
  it.each([
    [new Error('refused'), '保存配置失败：Error: refused'],
    ['refused', '保存配置失败：refused'],
    [{ status: 404 }, '保存配置失败：{"status":404}'],
    [undefined, '保存配置失败：undefined'],
  ])('%o is a debug line of the installed logger', async (error, line) => {
    const log = new MemoryLogger()
    log_dropped_errors_to(log)
    await Promise.reject(error).catch(dropped('保存配置失败：'))
    log_dropped_errors_to(null)
    dropped('保存配置失败：')(error)
    expect(log.lines).toEqual([{ level: LogLevel.Debug, message: line }])
  })
})

it.each([
  [['/data/', 'caches', 'audios'], '/data/caches/audios'],
  [['/data', '/caches/', 'f1'], '/data/caches/f1'],
  [['C:/Users/x', 'caches'], 'C:/Users/x/caches'],
])('join_path %j', (parts, joined) => {
  expect(join_path(...parts)).toBe(joined)
})

// Lengths around the padding and around the runs the encoder converts at a time.
it.each([0, 1, 2, 3, 0x8000 - 1, 0x8000, 0x8000 * 2 + 1])('%i bytes cross as the Base64 the native side writes', (length) => {
  const bytes = Uint8Array.from({ length }, (_, i) => (i * 151 + 7) % 256)
  const text = Buffer.from(bytes).toString('base64')
  expect(bytes_to_base64(bytes)).toBe(text)
  const decoded = base64_to_bytes(text)
  expect(decoded).toBeInstanceOf(Uint8Array)
  expect(Buffer.from(decoded).toString('base64')).toBe(text)
})
