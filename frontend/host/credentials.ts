// The platform's credential store (the Secret Service on Linux), one entry per name.
//
// Native commands:
//   "plugin:credentials|get"    {key}        -> secret: string | null (null when there is no entry)
//   "plugin:credentials|set"    {key, value} -> null
//   "plugin:credentials|delete" {key}        -> null (no entry is not an error)
// The native side files every entry under the application's own service attribute, so names only
// need to be unique within this program. Any failure (no credential service running, locked
// keyring, refused access) rejects with a text; callers treat that as "no credential".
import { invoke } from './bridge'

export interface CredentialStore {
  get(name: string): Promise<string | null>
  set(name: string, secret: string): Promise<void>
  delete(name: string): Promise<void>
}

type Invoke = <T>(command: string, args?: object) => Promise<T>

export function native_credential_store(call: Invoke = invoke): CredentialStore {
  return {
    async get(name) {
      return (await call<string | null>('plugin:credentials|get', { key: name })) ?? null
    },
    async set(name, secret) {
      await call('plugin:credentials|set', { key: name, value: secret })
    },
    async delete(name) {
      await call('plugin:credentials|delete', { key: name })
    },
  }
}

export class MemoryCredentialStore implements CredentialStore {
  readonly entries = new Map<string, string>()
  // Stands for a machine without a credential service: every call rejects.
  unavailable = false
  // Stands for a service that owns its name but does not answer (a keyring waiting on its
  // unlock prompt): calls wait until release().
  holding = false
  // Stands for a service that answers lookups but not writes: set() and delete() reject, as
  // such a call does once the bus gives up on it.
  refusingWrites = false
  private readonly m_held: Array<() => void> = []

  // Answers the waiting calls in call order; later calls answer at once.
  release(): void {
    this.holding = false
    for (const answer of this.m_held.splice(0)) answer()
  }

  async get(name: string): Promise<string | null> {
    await this.answer()
    return this.entries.get(name) ?? null
  }

  async set(name: string, secret: string): Promise<void> {
    await this.answer()
    if (this.refusingWrites) throw new Error('credential service did not answer the write')
    this.entries.set(name, secret)
  }

  async delete(name: string): Promise<void> {
    await this.answer()
    if (this.refusingWrites) throw new Error('credential service did not answer the write')
    this.entries.delete(name)
  }

  private async answer(): Promise<void> {
    if (this.holding) await new Promise<void>((resolve) => this.m_held.push(resolve))
    if (this.unavailable) throw new Error('credential service not available')
  }
}
