// Requests of a scan to services outside the program. Each has a time limit, so a server that
// never answers cannot hold a scanner's queue (and the header's busy ring) until a restart: a
// request that runs out of time fails like any other failed request.
import type { FetchLike } from './backend'

export type { FetchLike }

export const OUTSIDE_TIME_LIMIT_MS = 20_000

export class TimeLimitError extends Error {
  constructor(what: string, limitMs: number) {
    super(`${what}超时（${limitMs} ms）`)
    this.name = 'TimeLimitError'
  }
}

// Runs `work` with a signal that is aborted when the time is up; the race holds even where the
// work ignores its signal.
export async function within<T>(limitMs: number, what: string, work: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const abort = new AbortController()
  let timer: ReturnType<typeof setTimeout> | undefined
  const deadline = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      const error = new TimeLimitError(what, limitMs)
      abort.abort(error)
      reject(error)
    }, limitMs)
  })
  try {
    return await Promise.race([work(abort.signal), deadline])
  } finally {
    clearTimeout(timer)
  }
}

export function default_fetch(): FetchLike {
  return (input, init) => globalThis.fetch(input, init)
}
