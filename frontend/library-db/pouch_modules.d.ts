// Packages without type declarations of their own. The storage layer types
// the few PouchDB calls it makes itself (see storage.ts).
declare module 'pouchdb-core';
declare module 'pouchdb-adapter-indexeddb';
declare module 'pouchdb-adapter-http';
declare module 'pouchdb-replication';
declare module 'pouchdb-adapter-leveldb-core';
declare module 'pouchdb-json';
declare module 'memdown';
declare module 'express-pouchdb';
declare module 'express';
