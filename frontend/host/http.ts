// Plain downloads through the native HTTP plugin: no page origin, no CORS, only the headers given.
//
// Native commands:
//   "plugin:http|fetch"           {clientConfig: {method, url, headers: [[name, value]]}} -> rid
//   "plugin:http|fetch_send"      {rid}  -> {status, statusText, headers, url, rid}
//   "plugin:http|fetch_read_body" {rid}  -> {data: base64 text, done: boolean}, one chunk a call
//   "plugin:http|fetch_cancel_body" {rid} -> null
import { invoke } from './bridge'
import { base64_to_bytes } from './bytes'
import { dropped } from './log'

export interface HttpResponse {
  status: number
  body: Uint8Array
}

export interface HttpRequestOptions {
  // Sent as given (User-Agent and Referer included); redirects are followed.
  headers?: Array<[string, string]>
}

export interface HttpClient {
  // GET of the URL; resolves with the status and the whole body, whatever the status.
  getBytes(url: string, options?: HttpRequestOptions): Promise<HttpResponse>
}

type Invoke = <T>(command: string, args?: object) => Promise<T>

function concat_bytes(chunks: Uint8Array[]): Uint8Array {
  const total = chunks.reduce((sum, chunk) => sum + chunk.length, 0)
  const out = new Uint8Array(total)
  let at = 0
  for (const chunk of chunks) {
    out.set(chunk, at)
    at += chunk.length
  }
  return out
}

export function native_http(call: Invoke = invoke): HttpClient {
  return {
    async getBytes(url, options = {}) {
      const clientConfig = { method: 'GET', url, headers: options.headers ?? [] }
      const rid = await call<number>('plugin:http|fetch', { clientConfig })
      const head = await call<{ status: number }>('plugin:http|fetch_send', { rid })
      const chunks: Uint8Array[] = []
      try {
        for (;;) {
          const chunk = await call<{ data: string; done: boolean }>('plugin:http|fetch_read_body', { rid })
          if (chunk.data) chunks.push(base64_to_bytes(chunk.data))
          if (chunk.done) break
        }
      } catch (error) {
        await call('plugin:http|fetch_cancel_body', { rid }).catch(dropped('取消响应体失败：'))
        throw error
      }
      return { status: head.status, body: concat_bytes(chunks) }
    },
  }
}

// Stand-in over the page's own fetch (tests point it at servers on 127.0.0.1); counts requests.
export class FetchHttpClient implements HttpClient {
  readonly requested: string[] = []
  readonly headers: Array<Array<[string, string]>> = []

  constructor(private readonly m_fetch: typeof fetch = (input, init) => globalThis.fetch(input, init)) {}

  async getBytes(url: string, options: HttpRequestOptions = {}): Promise<HttpResponse> {
    this.requested.push(url)
    this.headers.push(options.headers ?? [])
    const response = await this.m_fetch(url, { headers: options.headers })
    return { status: response.status, body: new Uint8Array(await response.arrayBuffer()) }
  }
}
