// The native side's bridge as the host injects it into every page.
export interface NativeBridge {
  // argsJson is sent to the native side as written: 1500.0 stays 1500.0.
  invoke<T = unknown>(command: string, argsJson?: string): Promise<T>
  // Answers a function that removes the handler again.
  listen<T = unknown>(event: string, handler: (payload: T) => void): () => void
  unlisten(event: string, handler: (payload: never) => void): void
}

declare global {
  interface Window {
    __CORVELIN__?: NativeBridge
  }
}

export function native(): NativeBridge {
  const bridge = window.__CORVELIN__
  if (!bridge) throw new Error('页面不在 Corvelin 中运行')
  return bridge
}

// Whether the page runs in the program, which injects the bridge before page scripts.
export function in_native_host(): boolean {
  return typeof window !== 'undefined' && !!window.__CORVELIN__
}

export function invoke<T = unknown>(command: string, args: object = {}): Promise<T> {
  return native().invoke<T>(command, JSON.stringify(args))
}

declare global {
  interface Window {
    // Set by test builds of the program only ($CORVELIN_TEST_ENDPOINTS), before page scripts run.
    __CORVELIN_TEST_ENDPOINTS__?: Record<string, unknown>
  }
}

// The stand-in server addresses a test build of the program was started with, as texts by
// endpoint name; null in a release build, which never hands any to the page.
export function test_endpoints(): Record<string, string> | null {
  const given = typeof window === 'undefined' ? undefined : window.__CORVELIN_TEST_ENDPOINTS__
  if (!given || typeof given !== 'object') return null
  return Object.fromEntries(Object.entries(given).filter(([, value]) => typeof value === 'string')) as Record<string, string>
}
