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
