// Storage for Node: PouchDB's memory adapter, used by the unit tests and by
// the replication peer's client side in tests.
import PouchDB from 'pouchdb-core';
import LevelPouch from 'pouchdb-adapter-leveldb-core';
import memdown from 'memdown';
import http_adapter from 'pouchdb-adapter-http';
import replication from 'pouchdb-replication';
import { safeJsonParse } from 'pouchdb-json';
import { pouch_storage, type PouchDatabase, type Storage } from './storage.js';

// The memory adapter has no purge of its own (PouchDB implements purge
// only for IndexedDB). To give the tests the same behaviour as the web
// view, the adapter is registered here over memdown stores that we keep,
// and a purge removes the document's metadata and every revision body from
// the store directly. The key layout is that of
// pouchdb-adapter-leveldb-core 9 ("\xff<sublevel>\xff<key>"); the purge
// tests fail if it changes.
//
// The adapter's change readers walk a snapshot of the by-sequence store and
// then look each document's metadata up in the current store; a document
// that vanishes in between makes them throw. So the purge waits until no
// read or iterator is in flight and then deletes in one synchronous step.
interface TrackedStore {
  store: any;
  busy: number;
}

const stores = new Map<string, TrackedStore>();

function CorvelinMemDown(location: string) {
  const store = memdown(location);
  const tracked: TrackedStore = { store, busy: 0 };
  const get = store._get.bind(store);
  store._get = (key: unknown, options: unknown, callback: (...args: unknown[]) => void) => {
    tracked.busy++;
    get(key, options, (...args: unknown[]) => {
      tracked.busy--;
      callback(...args);
    });
  };
  const iterator = store._iterator.bind(store);
  store._iterator = (options: unknown) => {
    const it = iterator(options);
    // memdown keeps the range bound in `_end`; the public `end` closes it.
    const end = it.end.bind(it);
    let ended = false;
    tracked.busy++;
    it.end = (callback: unknown) => {
      if (!ended) {
        ended = true;
        tracked.busy--;
      }
      end(callback);
    };
    return it;
  };
  stores.set(location, tracked);
  return store;
}

// A destroyed database leaves nothing in memory (memdown keeps every store by its name).
CorvelinMemDown.destroy = (location: string, callback: () => void) => {
  stores.delete(location);
  memdown.destroy(location, callback);
};

function MemoryPouch(this: unknown, options: Record<string, unknown>, callback: unknown) {
  LevelPouch.call(this, { ...options, db: CorvelinMemDown }, callback);
}
MemoryPouch.valid = () => true;
MemoryPouch.use_prefix = false;

const NodePouchDB = PouchDB;
NodePouchDB.adapter('memory', MemoryPouch, true);
NodePouchDB.plugin(http_adapter);
NodePouchDB.plugin(replication);

const DOC_KEY = '\xffdocument-store\xff';
const SEQ_KEY = '\xffby-sequence\xff';
const QUIET_LIMIT_MS = 2000;

const next_turn = () => new Promise<void>((resolve) => setImmediate(resolve));

// Resolves once the store has had no read in flight for two turns of the
// event loop (a reader moves from one callback to its next read within a
// turn), or after a bound so that a leaked iterator cannot block forever.
async function quiet(tracked: TrackedStore): Promise<void> {
  const started = Date.now();
  let calm = 0;
  while (calm < 2 && Date.now() - started < QUIET_LIMIT_MS) {
    await next_turn();
    calm = tracked.busy === 0 ? calm + 1 : 0;
  }
}

async function purge_memory_document(db: PouchDatabase, id: string): Promise<void> {
  // Open the database first so that its store exists.
  await db.info();
  const tracked = stores.get(db.name);
  if (!tracked) throw new Error('memory store not found');
  await quiet(tracked);
  // From here on synchronous: read the metadata and delete in one step.
  const tree = tracked.store._store[tracked.store._location];
  const raw = tree.get(DOC_KEY + id);
  if (raw === undefined) return;
  const metadata = safeJsonParse(String(raw)) as { rev_map: Record<string, number> };
  const ops: { type: 'del'; key: string }[] = [{ type: 'del', key: DOC_KEY + id }];
  for (const seq of new Set(Object.values(metadata.rev_map))) {
    ops.push({ type: 'del', key: SEQ_KEY + ('0000000000000000' + seq).slice(-16) });
  }
  await new Promise<void>((resolve) => tracked.store._batch(ops, {}, resolve));
}

const opened = new Set<string>();
const base = pouch_storage(NodePouchDB, 'memory', purge_memory_document);

export const memory_storage: Storage = {
  ...base,
  open: (name, history) => {
    opened.add(name);
    return base.open(name, history);
  },
  exists: async (name) => opened.has(name),
  destroy: async (name) => {
    opened.delete(name);
    await base.destroy(name);
  },
};

// The PouchDB constructor of the tests' own peer databases.
export { NodePouchDB };
