// Logging through the native log plugin: standard output and the log file, beside the native
// records.
//
// Native command:
//   "plugin:log|log" {level: "debug" | "info" | "warn", message: string} -> null
// Debug lines (an error the caller deliberately drops) stay below the level the native side
// writes. A failed log call is dropped: logging never fails the caller.
import { invoke } from './bridge'

export enum LogLevel {
  Debug = 'debug',
  Info = 'info',
  Warn = 'warn',
}

export interface Logger {
  debug(message: string): void
  info(message: string): void
  warn(message: string): void
}

type Invoke = <T>(command: string, args?: object) => Promise<T>

export function native_logger(call: Invoke = invoke): Logger {
  const send = (level: LogLevel, message: string) => {
    // eslint-disable-next-line no-restricted-syntax -- a failed log call has nowhere to be logged
    call('plugin:log|log', { level, message }).catch(() => {})
  }
  return {
    debug: (message) => send(LogLevel.Debug, message),
    info: (message) => send(LogLevel.Info, message),
    warn: (message) => send(LogLevel.Warn, message),
  }
}

// The most characters of an outside text (a server's answer, an error it sent) a log line carries.
export const EXCERPT_CHARS = 200

// An outside text on its way into a log line: whole when short, else its first EXCERPT_CHARS
// characters and its length, so one large answer logged on every retry cannot crowd everything
// else out of the rotating log file.
export function excerpt(text: string): string {
  if (text.length <= EXCERPT_CHARS) return text
  return `${text.slice(0, EXCERPT_CHARS)}…（共${text.length}字符）`
}

// Errors a caller drops on purpose go at debug level to the host's logger (the start-up sets
// it); before that they go nowhere.
let dropped_errors: Logger | null = null

export function log_dropped_errors_to(log: Logger | null): void {
  dropped_errors = log
}

// The handler for an error the caller drops on purpose: a debug line, the phrase with the error
// appended ("保存配置失败：Error: ...").
export function dropped(phrase: string): (error: unknown) => void {
  return (error) => dropped_errors?.debug(phrase + error_text(error))
}

function error_text(error: unknown): string {
  if (error instanceof Error || typeof error !== 'object' || error === null) return String(error)
  try {
    return JSON.stringify(error) ?? String(error)
  } catch {
    return String(error)
  }
}

export interface LogLine {
  level: LogLevel
  message: string
}

export class MemoryLogger implements Logger {
  readonly lines: LogLine[] = []

  debug(message: string): void {
    this.lines.push({ level: LogLevel.Debug, message })
  }

  info(message: string): void {
    this.lines.push({ level: LogLevel.Info, message })
  }

  warn(message: string): void {
    this.lines.push({ level: LogLevel.Warn, message })
  }

  messages(): string[] {
    return this.lines.map((line) => line.message)
  }
}
