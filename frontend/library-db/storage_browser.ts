// Storage for the web view: PouchDB's IndexedDB adapter (the current one,
// not the older "idb" adapter), which has a real purge.
import PouchDB from 'pouchdb-core';
import indexeddb_adapter from 'pouchdb-adapter-indexeddb';
import { pouch_storage, purge_all_leaves, type Storage } from './storage.js';
import { RowStore } from './row_store.js';

const BrowserPouchDB = PouchDB;
BrowserPouchDB.plugin(indexeddb_adapter);

// The peer's adapter and the replication arrive with the first replication: a guest never
// needs them, and a signed-in start replicates without being waited for. A failed fetch is
// tried again by the next start.
let replication_plugins: Promise<void> | null = null;

function prepare_replication(): Promise<void> {
  replication_plugins ??= Promise.all([import('pouchdb-adapter-http'), import('pouchdb-replication')]).then(
    ([http_adapter, replication]) => {
      BrowserPouchDB.plugin(http_adapter.default);
      BrowserPouchDB.plugin(replication.default);
    },
    (error: unknown) => {
      replication_plugins = null;
      throw error;
    },
  );
  return replication_plugins;
}

// The adapter keeps each database in an IndexedDB database of this name.
const IDB_PREFIX = '_pouch_';

// Our persisted list index of a database lives beside it under this prefix.
const ROWS_PREFIX = 'corvelin-rows/';

const base = pouch_storage(BrowserPouchDB, 'indexeddb', purge_all_leaves);

export const indexeddb_storage: Storage = {
  ...base,
  prepare_replication,
  rows: (db, indexes) => new RowStore(ROWS_PREFIX + db.name, db, indexes),
  destroy: async (name) => {
    await base.destroy(name);
    await RowStore.destroy(ROWS_PREFIX + name);
  },
  exists: async (name) => {
    const databases = await indexedDB.databases();
    return databases.some((db) => db.name === IDB_PREFIX + name);
  },
};
