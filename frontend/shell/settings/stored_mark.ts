// One value kept in a store file of its own, apart from ".config": a mark an account action
// writes before it begins and removes once it is done, so that a start finds what a quit or
// crash left half done.
import type { JsonValue, KeyValueStoreOpener } from '../../host/store'

export class StoredMark {
  constructor(
    private readonly m_stores: KeyValueStoreOpener,
    private readonly m_file: string,
    private readonly m_key: string,
  ) {}

  // The stored value, null for none; rejects when the file cannot be read.
  async read(): Promise<unknown> {
    return (await this.m_stores.open(this.m_file)).get(this.m_key)
  }

  // Resolves once the file holds it; rejects, nothing written, when the file cannot.
  async write(value: JsonValue): Promise<void> {
    await (await this.m_stores.open(this.m_file)).set(this.m_key, value)
  }

  async clear(): Promise<void> {
    await (await this.m_stores.open(this.m_file)).delete(this.m_key)
  }
}
