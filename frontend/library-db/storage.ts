// The storage seam: the few PouchDB calls the library database makes,
// typed here, and a `Storage` that the web view (IndexedDB) and the Node
// tests (memory) fill in. Nothing above this file touches PouchDB's
// `_id`/`_rev` fields.

import type { ListIndex, RowStore } from './row_store.js';

export interface PouchDoc {
  _id: string;
  _rev?: string;
  _deleted?: boolean;
  [key: string]: unknown;
}

export interface PouchWriteResult {
  ok?: boolean;
  id: string;
  rev?: string;
  error?: string | boolean;
  status?: number;
  name?: string;
  message?: string;
  reason?: string;
}

export interface PouchChange {
  id: string;
  seq: number | string;
  deleted?: boolean;
  changes: { rev: string }[];
  doc?: PouchDoc;
}

export interface PouchChangesFeed {
  on(event: 'change', handler: (change: PouchChange) => void): PouchChangesFeed;
  on(event: 'error', handler: (error: unknown) => void): PouchChangesFeed;
  cancel(): void;
}

export interface PouchAllDocsRow {
  id: string;
  key: string;
  value?: { rev: string; deleted?: boolean };
  doc?: PouchDoc | null;
  error?: string;
}

export interface PouchDatabase {
  name: string;
  get(id: string, options?: Record<string, unknown>): Promise<PouchDoc>;
  put(doc: PouchDoc): Promise<PouchWriteResult>;
  bulkDocs(docs: PouchDoc[], options?: Record<string, unknown>): Promise<PouchWriteResult[]>;
  allDocs(options?: Record<string, unknown>): Promise<{ rows: PouchAllDocsRow[]; total_rows: number }>;
  changes(options: Record<string, unknown>): PouchChangesFeed;
  info(): Promise<{ update_seq: number | string; doc_count: number }>;
  close(): Promise<void>;
  destroy(): Promise<void>;
  purge(id: string, rev: string): Promise<unknown>;
}

export interface PouchReplication {
  on(event: 'active' | 'paused' | 'error' | 'complete' | 'denied' | 'change', handler: (value?: any) => void): PouchReplication;
  cancel(): void;
}

export interface ReplicationOptions {
  live: boolean;
  retry: boolean;
  filter?: string | ((doc: PouchDoc) => boolean);
  query_params?: Record<string, string>;
  back_off_function?: (delay: number) => number;
}

export interface RemoteCredentials {
  username: string;
  password: string;
}

// How much of each document's history a local database keeps.
export type History = 'kept' | 'latest';

export interface Storage {
  // Name of the PouchDB adapter behind local databases.
  readonly adapter: string;
  // 'latest' keeps only each document's current revision: a write drops the one it replaces.
  open(name: string, history?: History): PouchDatabase;
  // Loads what `remote` and `replicate` need, where that is fetched on first use (the web view
  // fetches it with the first replication); neither is called before it has resolved. Absent
  // where they are always there.
  prepare_replication?(): Promise<void>;
  // A database on a CouchDB-protocol server; never created there.
  remote(url: string, credentials: RemoteCredentials): PouchDatabase;
  replicate(source: PouchDatabase, target: PouchDatabase, options: ReplicationOptions): PouchReplication;
  // Removes a document with all its revisions and leaves nothing behind
  // that replication could see.
  purge_document(db: PouchDatabase, id: string): Promise<void>;
  // The persisted list index of a local database (IndexedDB only); absent elsewhere.
  rows?(db: PouchDatabase, indexes: ListIndex[]): RowStore;
  // Whether a local database of that name holds any data.
  exists(name: string): Promise<boolean>;
  destroy(name: string): Promise<void>;
}

// The parts of a Storage that are the same for every adapter.
export function pouch_storage(PouchDB: any, adapter: string, purge_document: Storage['purge_document']): Omit<Storage, 'exists'> {
  return {
    adapter,
    open: (name, history = 'kept') => new PouchDB(name, { adapter, ...(history === 'latest' ? { revs_limit: 1 } : {}) }),
    remote: (url, credentials) =>
      new PouchDB(url, {
        adapter: 'http',
        // The peer's databases are made by the service, not by us.
        skip_setup: true,
        auth: { username: credentials.username, password: credentials.password },
      }),
    replicate: (source, target, options) => PouchDB.replicate(source, target, options),
    purge_document,
    destroy: async (name) => {
      await new PouchDB(name, { adapter }).destroy();
    },
  };
}

// Purges every leaf revision through the adapter's own purge.
export async function purge_all_leaves(db: PouchDatabase, id: string): Promise<void> {
  let leaves: { ok?: PouchDoc }[];
  try {
    leaves = (await db.get(id, { open_revs: 'all' })) as unknown as { ok?: PouchDoc }[];
  } catch (error) {
    if ((error as { status?: number }).status === 404) return;
    throw error;
  }
  for (const leaf of leaves) {
    if (leaf.ok?._rev) await db.purge(id, leaf.ok._rev);
  }
}
