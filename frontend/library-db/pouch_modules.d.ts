// The PouchDB packages ship no type declarations; the storage layer types
// the few calls it makes itself (see storage.ts), so the modules are opaque.
declare module 'pouchdb-core';
declare module 'pouchdb-adapter-memory';
declare module 'pouchdb-adapter-indexeddb';
declare module 'pouchdb-adapter-http';
declare module 'pouchdb-replication';
declare module 'pouchdb-adapter-leveldb-core';
declare module 'pouchdb-json';
declare module 'memdown';
declare module 'express-pouchdb';
