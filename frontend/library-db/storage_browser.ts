// Storage for the web view: PouchDB's IndexedDB adapter (the current one,
// not the older "idb" adapter), which has a real purge.
import PouchDB from 'pouchdb-core';
import indexeddb_adapter from 'pouchdb-adapter-indexeddb';
import http_adapter from 'pouchdb-adapter-http';
import replication from 'pouchdb-replication';
import { pouch_storage, purge_all_leaves, type Storage } from './storage.js';
import { RowStore } from './row_store.js';

const BrowserPouchDB = PouchDB;
BrowserPouchDB.plugin(indexeddb_adapter);
BrowserPouchDB.plugin(http_adapter);
BrowserPouchDB.plugin(replication);

// The adapter keeps each database in an IndexedDB database of this name.
const IDB_PREFIX = '_pouch_';

// Our persisted list index of a database lives beside it under this prefix.
const ROWS_PREFIX = 'corvelin-rows/';

const base = pouch_storage(BrowserPouchDB, 'indexeddb', purge_all_leaves);

export const indexeddb_storage: Storage = {
  ...base,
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
