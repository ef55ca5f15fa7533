// The updater: checks the update endpoint, downloads a signed package and installs it. The
// native side verifies the package's signature against the built-in public key before install.
//
// Native commands and event:
//   "plugin:updater|check"    {}  -> null | {version, currentVersion, date, body}
//   "plugin:updater|download" {}  -> null once the package is downloaded and verified; while it
//       runs the native side emits the event "updater://download" with
//       {event: "Started", data: {contentLength: number | null}}, then
//       {event: "Progress", data: {chunkLength}} per chunk, and {event: "Finished"} at the end.
//   "plugin:updater|install"  {}  -> null; installs the package downloaded last.
import { invoke, native } from './bridge'

export interface UpdateInfo {
  version: string
  currentVersion: string
  date?: string | null
  body?: string | null
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' }

export interface Updater {
  check(): Promise<UpdateInfo | null>
  download(onEvent: (event: DownloadEvent) => void): Promise<void>
  install(): Promise<void>
}

type Invoke = <T>(command: string, args?: object) => Promise<T>
type Listen = (event: string, handler: (payload: DownloadEvent) => void) => () => void

export function native_updater(
  call: Invoke = invoke,
  listen: Listen = (event, handler) => native().listen(event, handler),
): Updater {
  return {
    check: () => call<UpdateInfo | null>('plugin:updater|check'),
    async download(onEvent) {
      const unlisten = listen('updater://download', onEvent)
      try {
        await call('plugin:updater|download')
      } finally {
        unlisten()
      }
    },
    async install() {
      await call('plugin:updater|install')
    },
  }
}

export class MemoryUpdater implements Updater {
  update: UpdateInfo | null = null
  checks = 0
  installed = false
  downloadLength = 1234
  failCheck: Error | null = null

  async check(): Promise<UpdateInfo | null> {
    this.checks += 1
    if (this.failCheck) throw this.failCheck
    return this.update
  }

  async download(onEvent: (event: DownloadEvent) => void): Promise<void> {
    onEvent({ event: 'Started', data: { contentLength: this.downloadLength } })
    onEvent({ event: 'Progress', data: { chunkLength: this.downloadLength } })
    onEvent({ event: 'Finished' })
  }

  async install(): Promise<void> {
    this.installed = true
  }
}
