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

export function invoke<T = unknown>(command: string, args: object = {}): Promise<T> {
  return native().invoke<T>(command, JSON.stringify(args))
}
