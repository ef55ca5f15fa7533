// Process control.
//
// Native command:
//   "plugin:process|exit" {code: number} -> never answers; the process ends with that code.
import { invoke } from './bridge'

export interface ProcessControl {
  exit(code: number): Promise<void>
}

type Invoke = <T>(command: string, args?: object) => Promise<T>

export function native_process(call: Invoke = invoke): ProcessControl {
  return {
    async exit(code) {
      await call('plugin:process|exit', { code })
    },
  }
}

export class MemoryProcess implements ProcessControl {
  exitCode: number | null = null

  async exit(code: number): Promise<void> {
    this.exitCode = code
  }
}
