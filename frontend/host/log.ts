// Logging through the native log plugin: standard output and the log file, beside the native
// records.
//
// Native command:
//   "plugin:log|log" {level: "info" | "warn", message: string} -> null
// A failed log call is dropped: logging never fails the caller.
import { invoke } from './bridge'

export enum LogLevel {
  Info = 'info',
  Warn = 'warn',
}

export interface Logger {
  info(message: string): void
  warn(message: string): void
}

type Invoke = <T>(command: string, args?: object) => Promise<T>

export function native_logger(call: Invoke = invoke): Logger {
  const send = (level: LogLevel, message: string) => {
    call('plugin:log|log', { level, message }).catch(() => {})
  }
  return {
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

export interface LogLine {
  level: LogLevel
  message: string
}

export class MemoryLogger implements Logger {
  readonly lines: LogLine[] = []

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
