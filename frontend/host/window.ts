// The current window (the frameless main window), the default browser, the native context
// menu and the deep-link notification.
//
// Native commands (each acts on the window the page runs in):
//   "plugin:window|minimize"        {}                  -> null
//   "plugin:window|internal_toggle_maximize" {}         -> null
//   "plugin:window|hide"            {}                  -> null   (the tray brings it back)
//   "plugin:window|show"            {}                  -> null
//   "plugin:window|set_focus"       {}                  -> null
//   "plugin:window|is_fullscreen"   {}                  -> boolean
//   "plugin:window|set_fullscreen"  {value: bool}       -> null
//   "plugin:window|start_dragging"  {}                  -> null   (called on a primary press in a
//                                                                   drag region; moves the window
//                                                                   until the button is released)
//   "plugin:opener|open_url"        {url}               -> null   (http and https only)
//   "plugin:menu|popup"             {items: [{id, text, enabled?, items?}]} -> the chosen id, or
//                                                                   null when the menu was closed
//                                                                   without a choice; an item with
//                                                                   items opens a sub-menu
// Native event:
//   "deep-link://new-url"  payload: string[]  the links the program was opened with, as texts
import { invoke, native } from './bridge'

export interface WindowControl {
  minimize(): Promise<void>
  toggleMaximize(): Promise<void>
  hide(): Promise<void>
  show(): Promise<void>
  setFocus(): Promise<void>
  isFullscreen(): Promise<boolean>
  setFullscreen(fullscreen: boolean): Promise<void>
  startDragging(): Promise<void>
}

export interface Opener {
  openUrl(url: string): Promise<void>
}

export interface MenuItem {
  id: string
  text: string
  // Shown greyed out and not choosable when false.
  enabled?: boolean
  // A sub-menu; the item itself is then not choosable.
  items?: MenuItem[]
}

export interface ContextMenu {
  popup(items: MenuItem[]): Promise<string | null>
}

export type DeepLinkHandler = (urls: string[]) => void

export interface DeepLinks {
  // Answers a function that removes the handler again.
  onOpenUrl(handler: DeepLinkHandler): () => void
}

type Invoke = <T>(command: string, args?: object) => Promise<T>

async function call_void(call: Invoke, command: string, args?: object): Promise<void> {
  await call(command, args)
}

export function native_window(call: Invoke = invoke): WindowControl {
  return {
    minimize: () => call_void(call, 'plugin:window|minimize'),
    toggleMaximize: () => call_void(call, 'plugin:window|internal_toggle_maximize'),
    hide: () => call_void(call, 'plugin:window|hide'),
    show: () => call_void(call, 'plugin:window|show'),
    setFocus: () => call_void(call, 'plugin:window|set_focus'),
    isFullscreen: () => call<boolean>('plugin:window|is_fullscreen'),
    setFullscreen: (fullscreen) => call_void(call, 'plugin:window|set_fullscreen', { value: fullscreen }),
    startDragging: () => call_void(call, 'plugin:window|start_dragging'),
  }
}

export function native_opener(call: Invoke = invoke): Opener {
  return { openUrl: (url) => call_void(call, 'plugin:opener|open_url', { url }) }
}

export function native_context_menu(call: Invoke = invoke): ContextMenu {
  return { popup: (items) => call<string | null>('plugin:menu|popup', { items }) }
}

export function native_deep_links(): DeepLinks {
  return {
    onOpenUrl(handler) {
      return native().listen<string[]>('deep-link://new-url', (payload) => handler(Array.isArray(payload) ? payload : []))
    },
  }
}

export class MemoryWindow implements WindowControl {
  readonly calls: string[] = []
  fullscreen = false
  visible = true

  async minimize(): Promise<void> {
    this.calls.push('minimize')
  }
  async toggleMaximize(): Promise<void> {
    this.calls.push('toggle_maximize')
  }
  async hide(): Promise<void> {
    this.calls.push('hide')
    this.visible = false
  }
  async show(): Promise<void> {
    this.calls.push('show')
    this.visible = true
  }
  async setFocus(): Promise<void> {
    this.calls.push('set_focus')
  }
  async isFullscreen(): Promise<boolean> {
    return this.fullscreen
  }
  async setFullscreen(fullscreen: boolean): Promise<void> {
    this.calls.push(`set_fullscreen:${fullscreen}`)
    this.fullscreen = fullscreen
  }
  async startDragging(): Promise<void> {
    this.calls.push('start_dragging')
  }
}

export class MemoryOpener implements Opener {
  readonly opened: string[] = []
  async openUrl(url: string): Promise<void> {
    this.opened.push(url)
  }
}

export class MemoryContextMenu implements ContextMenu {
  readonly shown: MenuItem[][] = []
  // The entry the next popup answers with.
  choice: string | null = null
  async popup(items: MenuItem[]): Promise<string | null> {
    this.shown.push(items)
    return this.choice
  }
}

export class MemoryDeepLinks implements DeepLinks {
  private m_handlers: DeepLinkHandler[] = []

  get listenerCount(): number {
    return this.m_handlers.length
  }

  onOpenUrl(handler: DeepLinkHandler): () => void {
    this.m_handlers.push(handler)
    return () => {
      this.m_handlers = this.m_handlers.filter((h) => h !== handler)
    }
  }

  // What the native side does when the program is opened with links.
  deliver(urls: string[]): void {
    for (const handler of [...this.m_handlers]) handler(urls)
  }
}
