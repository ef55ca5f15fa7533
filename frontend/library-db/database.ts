// A database: one PouchDB database per collection, all under one name.

import { Collection, SnapshotLoader, type CollectionDefinition } from './collection.js';
import type { Storage } from './storage.js';

export interface DatabaseConfiguration {
  version: number;
  collections: CollectionDefinition[];
}

// Local PouchDB name of a collection. The database name comes from the
// back end (an account id), so it is encoded and cannot reach outside its
// own prefix.
export function pouch_name(database: string, collection: string): string {
  return `corvelin/${encodeURIComponent(database)}/${collection}`;
}

// What a write held by a database (Database.hold) reaches it through.
export interface HeldDatabase {
  readonly name: string;
  collection(fullName: string): Collection;
}

export class Database {
  readonly name: string;
  readonly version: number;
  private m_collections: Map<string, Collection>;
  private m_open = true;
  // The writes this database holds (see hold), until each has ended.
  private m_held = new Set<Promise<unknown>>();
  private m_closed: Promise<void> | null = null;
  private m_held_view: HeldDatabase;

  private constructor(name: string, version: number, collections: Map<string, Collection>) {
    this.name = name;
    this.version = version;
    this.m_collections = collections;
    // A held write reaches its collections also while the close waits for it.
    this.m_held_view = { name, collection: (fullName) => this.find(fullName) };
  }

  static async open(name: string, configuration: DatabaseConfiguration, storage: Storage): Promise<Database> {
    if (typeof name !== 'string' || name === '') throw new Error('a database needs a name');
    // All collections at once: each first open creates an IndexedDB database,
    // and one after the other they would hold up the start-up for as many.
    const pouches = configuration.collections.map((definition) => storage.open(pouch_name(name, definition.name), definition.history));
    // Opening is lazy in PouchDB; ask once so that a storage failure
    // surfaces here and not at the first read.
    const counted = await Promise.allSettled(pouches.map((pouch) => pouch.info()));
    const failed = counted.find((result) => result.status === 'rejected');
    if (failed) {
      await Promise.allSettled(pouches.map((pouch) => pouch.close()));
      throw failed.reason;
    }
    // Made in the configured order, which orders the snapshot loads of equal size.
    const loader = new SnapshotLoader();
    const collections = new Map<string, Collection>();
    configuration.collections.forEach((definition, at) => {
      const { doc_count } = (counted[at] as PromiseFulfilledResult<{ doc_count: number }>).value;
      collections.set(definition.name, new Collection(pouches[at], definition, storage, loader, doc_count));
    });
    return new Database(name, configuration.version, collections);
  }

  static async exists(name: string, configuration: DatabaseConfiguration, storage: Storage): Promise<boolean> {
    for (const definition of configuration.collections) {
      if (await storage.exists(pouch_name(name, definition.name))) return true;
    }
    return false;
  }

  static async delete(name: string, configuration: DatabaseConfiguration, storage: Storage): Promise<void> {
    for (const definition of configuration.collections) {
      const pouch = pouch_name(name, definition.name);
      if (await storage.exists(pouch)) await storage.destroy(pouch);
    }
  }

  get isOpen(): boolean {
    return this.m_open;
  }

  collection(fullName: string): Collection {
    const collection = this.find(fullName);
    if (!this.m_open) throw new Error(`database ${this.name} is closed`);
    return collection;
  }

  private find(fullName: string): Collection {
    const collection = this.m_collections.get(fullName);
    if (!collection) throw new Error(`no collection ${fullName}`);
    return collection;
  }

  collections(): Collection[] {
    return [...this.m_collections.values()];
  }

  // Takes a write asked for now: it belongs to this database however long it waits for its
  // turn (`work` may queue it behind others), and reaches the collections through the handle it
  // is given, never through the open database of the moment. A close waits until every write
  // taken before it has ended, so they land here; once the close has begun, a write is refused
  // (rejects) and touches nothing.
  hold<T>(work: (database: HeldDatabase) => Promise<T>): Promise<T> {
    if (!this.m_open) return Promise.reject(new Error(`database ${this.name} is closed`));
    const done = Promise.resolve().then(() => work(this.m_held_view));
    const held = done.then(
      () => {},
      () => {},
    );
    this.m_held.add(held);
    void held.then(() => this.m_held.delete(held));
    return done;
  }

  // Refuses new writes at once; the collections close once the writes held before have ended.
  close(): Promise<void> {
    if (this.m_closed) return this.m_closed;
    this.m_open = false;
    this.m_closed = (async () => {
      while (this.m_held.size > 0) await Promise.all([...this.m_held]);
      await Promise.all([...this.m_collections.values()].map((c) => c.close()));
    })();
    return this.m_closed;
  }
}
