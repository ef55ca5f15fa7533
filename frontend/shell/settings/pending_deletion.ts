// The local deletion an account's deletion owes, kept in a store file of its own: recorded before
// the back end is asked to delete the account, marked confirmed once it has answered that it did,
// and removed once the account's local data is gone. A start that finds it finishes the work
// (see account_start.ts), so a quit at any moment of "注销" never leaves a deleted account signed
// in or its library behind.
import type { KeyValueStoreOpener } from '../../host/store'
import { StoredMark } from './stored_mark'

export const PENDING_DELETION_FILE = 'account.pending-deletion'

export interface PendingDeletion {
  accountId: string
  // The back end has answered that the account is deleted; without it, whether it was is asked
  // again at the next start.
  confirmed: boolean
}

export class PendingDeletionMark {
  private readonly m_mark: StoredMark

  constructor(stores: KeyValueStoreOpener) {
    this.m_mark = new StoredMark(stores, PENDING_DELETION_FILE, 'deletion')
  }

  // Null when none is owed; rejects when the file cannot be read.
  async read(): Promise<PendingDeletion | null> {
    const value = await this.m_mark.read()
    if (!value || typeof value !== 'object') return null
    const { accountId, confirmed } = value as Partial<PendingDeletion>
    if (typeof accountId !== 'string' || !accountId) return null
    return { accountId, confirmed: confirmed === true }
  }

  // Resolves once the file holds it.
  record(mark: PendingDeletion): Promise<void> {
    return this.m_mark.write(mark)
  }

  clear(): Promise<void> {
    return this.m_mark.clear()
  }
}
