// The local deletion an account's deletion owes, kept in a store file of its own: recorded before
// the back end is asked to delete the account, marked confirmed once it has answered that it did,
// and removed once the account's local data is gone. A start that finds it finishes the work
// (see account_start.ts), so a quit at any moment of "注销" never leaves a deleted account signed
// in or its library behind.
import type { KeyValueStoreOpener } from '../../host/store'

export const PENDING_DELETION_FILE = 'account.pending-deletion'

export interface PendingDeletion {
  accountId: string
  // The back end has answered that the account is deleted; without it, whether it was is asked
  // again at the next start.
  confirmed: boolean
}

const KEY = 'deletion'

export class PendingDeletionMark {
  constructor(private readonly m_stores: KeyValueStoreOpener) {}

  // Null when none is owed; rejects when the file cannot be read.
  async read(): Promise<PendingDeletion | null> {
    const value = await (await this.m_stores.open(PENDING_DELETION_FILE)).get(KEY)
    if (!value || typeof value !== 'object') return null
    const { accountId, confirmed } = value as Partial<PendingDeletion>
    if (typeof accountId !== 'string' || !accountId) return null
    return { accountId, confirmed: confirmed === true }
  }

  // Resolves once the file holds it.
  async record(mark: PendingDeletion): Promise<void> {
    await (await this.m_stores.open(PENDING_DELETION_FILE)).set(KEY, mark)
  }

  async clear(): Promise<void> {
    await (await this.m_stores.open(PENDING_DELETION_FILE)).delete(KEY)
  }
}
