// The platform's credential store (the Secret Service on Linux), one entry per name, each
// recording its owner: who stored it (a text), or null for an entry stored without one.
//
// Native commands:
//   "plugin:credentials|get"    {key, owner}        -> null when there is no entry, else
//                                                      {value, owner}: owner's entry when there is
//                                                      one, else another of the key's
//   "plugin:credentials|set"    {key, value, owner} -> null; replaces every entry of the key
//   "plugin:credentials|delete" {key[, owner]}      -> null; without owner every entry of the key,
//                                                      with it only owner's (none is not an error)
// The native side files every entry under the application's own service attribute, so names only
// need to be unique within this program. Any failure (no credential service running, locked
// keyring, refused access) rejects with a text; callers treat that as "no credential".
import { invoke } from './bridge'

export interface CredentialEntry {
  secret: string
  owner: string | null
}

export interface CredentialStore {
  // The entry of `owner` when there is one, else another entry of the name; null for none.
  get(name: string, owner: string | null): Promise<CredentialEntry | null>
  // Replaces every entry of the name.
  set(name: string, secret: string, owner: string | null): Promise<void>
  // Every entry of the name, or with `owner` given only that owner's.
  delete(name: string, owner?: string | null): Promise<void>
}

type Invoke = <T>(command: string, args?: object) => Promise<T>

export function native_credential_store(call: Invoke = invoke): CredentialStore {
  return {
    async get(name, owner) {
      const found = await call<{ value: string; owner: string | null } | null>('plugin:credentials|get', { key: name, owner })
      return found ? { secret: found.value, owner: found.owner ?? null } : null
    },
    async set(name, secret, owner) {
      await call('plugin:credentials|set', { key: name, value: secret, owner })
    },
    async delete(name, owner) {
      await call('plugin:credentials|delete', owner === undefined ? { key: name } : { key: name, owner })
    },
  }
}

export class MemoryCredentialStore implements CredentialStore {
  // One entry per name: its text, and its owner where it has one (an entry put in `entries` alone
  // was stored without an owner).
  readonly entries = new Map<string, string>()
  readonly owners = new Map<string, string>()
  // Stands for a machine without a credential service: every call rejects.
  unavailable = false
  // Stands for a service that owns its name but does not answer (a keyring waiting on its
  // unlock prompt): calls wait until release().
  holding = false
  // Stands for a service that answers lookups but not writes: set() and delete() reject, as
  // such a call does once the bus gives up on it.
  refusingWrites = false
  // Stands for a service that stores but does not delete (its owner denies it).
  refusingDeletes = false
  private readonly m_held: Array<() => void> = []

  // Answers the waiting calls in call order; later calls answer at once.
  release(): void {
    this.holding = false
    for (const answer of this.m_held.splice(0)) answer()
  }

  async get(name: string): Promise<CredentialEntry | null> {
    await this.answer()
    const secret = this.entries.get(name)
    return secret === undefined ? null : { secret, owner: this.owners.get(name) ?? null }
  }

  async set(name: string, secret: string, owner: string | null): Promise<void> {
    await this.answer()
    if (this.refusingWrites) throw new Error('credential service did not answer the write')
    this.entries.set(name, secret)
    if (owner === null) this.owners.delete(name)
    else this.owners.set(name, owner)
  }

  async delete(name: string, owner?: string | null): Promise<void> {
    await this.answer()
    if (this.refusingWrites || this.refusingDeletes) throw new Error('credential service did not take the deletion')
    if (owner !== undefined && (this.owners.get(name) ?? null) !== owner) return
    this.entries.delete(name)
    this.owners.delete(name)
  }

  private async answer(): Promise<void> {
    if (this.holding) await new Promise<void>((resolve) => this.m_held.push(resolve))
    if (this.unavailable) throw new Error('credential service not available')
  }
}
