// Native message dialogs.
//
// Native command:
//   "plugin:dialog|message" {message, title, kind: "info" | "warning" | "error", buttons: "YesNo"}
//                                                      -> yes: boolean
//     a Yes/No question; answers when the user has closed it (closing counts as No).
//   "plugin:dialog|message" {message, title, kind}      -> boolean
//     a message with one Ok button; answers when the user has closed it.
//   "plugin:dialog|open" {directory: true, multiple: false} -> path: string | null
//     the system's folder chooser for one folder; null when closed without a choice.
import { invoke } from './bridge'

export enum DialogKind {
  Info = 'info',
  Warning = 'warning',
  Error = 'error',
}

export interface Dialogs {
  ask(message: string, options: { title: string; kind: DialogKind }): Promise<boolean>
  message(message: string, options: { title: string; kind: DialogKind }): Promise<void>
  chooseFolder(): Promise<string | null>
}

type Invoke = <T>(command: string, args?: object) => Promise<T>

export function native_dialogs(call: Invoke = invoke): Dialogs {
  return {
    ask: (message, { title, kind }) => call<boolean>('plugin:dialog|message', { message, title, kind, buttons: 'YesNo' }),
    async message(message, { title, kind }) {
      await call('plugin:dialog|message', { message, title, kind })
    },
    chooseFolder: () => call<string | null>('plugin:dialog|open', { directory: true, multiple: false }),
  }
}

export interface AskedQuestion {
  message: string
  title: string
  kind: DialogKind
}

export class MemoryDialogs implements Dialogs {
  readonly asked: AskedQuestion[] = []
  readonly messages: AskedQuestion[] = []
  answer = true
  // What the next folder chooser answers with.
  folder: string | null = null

  async ask(message: string, options: { title: string; kind: DialogKind }): Promise<boolean> {
    this.asked.push({ message, ...options })
    return this.answer
  }

  async message(message: string, options: { title: string; kind: DialogKind }): Promise<void> {
    this.messages.push({ message, ...options })
  }

  async chooseFolder(): Promise<string | null> {
    return this.folder
  }
}
