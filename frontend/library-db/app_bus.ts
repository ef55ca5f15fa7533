// The front end's in-process event bus. Handlers of an event run in the
// order they were registered, then the "*" handlers with name and value.

export type AppBusEvents = {
  dbChange: undefined;
};

type Handler<T> = (value: T) => void;
type WildcardHandler = (name: keyof AppBusEvents, value: unknown) => void;

export class AppBus {
  private m_handlers = new Map<string, Handler<any>[]>();
  private m_wildcard: WildcardHandler[] = [];

  on<K extends keyof AppBusEvents>(name: K, handler: Handler<AppBusEvents[K]>): void;
  on(name: '*', handler: WildcardHandler): void;
  on(name: string, handler: Handler<any> | WildcardHandler): void {
    if (name === '*') this.m_wildcard.push(handler as WildcardHandler);
    else this.m_handlers.set(name, [...(this.m_handlers.get(name) ?? []), handler as Handler<any>]);
  }

  off<K extends keyof AppBusEvents>(name: K, handler: Handler<AppBusEvents[K]>): void;
  off(name: '*', handler: WildcardHandler): void;
  off(name: string, handler: Handler<any> | WildcardHandler): void {
    if (name === '*') this.m_wildcard = this.m_wildcard.filter((h) => h !== handler);
    else this.m_handlers.set(name, (this.m_handlers.get(name) ?? []).filter((h) => h !== handler));
  }

  emit<K extends keyof AppBusEvents>(name: K, value?: AppBusEvents[K]): void {
    // Copies, so that a handler that (un)registers does not change this emission.
    for (const handler of [...(this.m_handlers.get(name) ?? [])]) handler(value as AppBusEvents[K]);
    for (const handler of [...this.m_wildcard]) handler(name, value);
  }
}

export const appBus = new AppBus();
