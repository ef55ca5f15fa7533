// A persisted copy of a collection's live rows in a plain IndexedDB database of our own, with
// IndexedDB indexes on the list orders (a time, then the id). It lets the first pages of a list
// be read at once after opening, before the in-memory snapshot (which reads every document
// with its revision tree through PouchDB) has been built, and it feeds that snapshot faster.
//
// The store follows the collection's own writes and its change feed (replication included);
// each write carries the feed's sequence, so an open catches up from the last sequence it
// saw. Rows are only replaced by a revision of the same or a later generation, and deletions
// are kept as tombstone rows, so a late event cannot bring back an older state. A store whose
// live count differs from the database's (a purge lost in a crash) is built again.
import type { Properties, Value } from './query.js';
import type { PouchDatabase, PouchDoc } from './storage.js';
import { dropped } from './dropped.js';

export interface StoredRow {
  id: string;
  rev: string;
  p: Properties;
}

interface Record_ {
  id: string;
  rev: string;
  // 1 for a live row (indexed by "live"); a tombstone has no `p` and no `live`.
  live?: 1;
  p?: Properties;
  // The list indexes that cannot hold this row (its time is no number or text).
  u?: string[];
}

export interface ListIndex {
  name: string;
  // The time field; the index is (that field, id).
  field: string;
}

// Rows a snapshot reads at a time.
export const SNAPSHOT_PART = 1000;

type Op = { kind: 'put'; id: string; rev: string; p: Properties | null } | { kind: 'purge'; id: string };

const generation = (rev: string) => parseInt(rev, 10) || 0;

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error ?? new Error('transaction aborted'));
  });
}

export class RowStore {
  private m_db: Promise<IDBDatabase> | null = null;
  private m_ops: Op[] = [];
  private m_seq: number | string | null = null;
  private m_flush: Promise<void> | null = null;
  private m_ready: Promise<boolean> | null = null;
  private m_verified: Promise<boolean> | null = null;
  private m_closed = false;

  constructor(
    private readonly m_name: string,
    private readonly m_pouch: PouchDatabase,
    private readonly m_indexes: ListIndex[],
  ) {}

  static async destroy(name: string): Promise<void> {
    await new Promise<void>((resolve) => {
      const req = indexedDB.deleteDatabase(name);
      req.onsuccess = req.onerror = req.onblocked = () => resolve();
    });
  }

  get indexes(): ListIndex[] {
    return this.m_indexes;
  }

  private open(): Promise<IDBDatabase> {
    this.m_db ??= new Promise((resolve, reject) => {
      const req = indexedDB.open(this.m_name, 1);
      req.onupgradeneeded = () => {
        const rows = req.result.createObjectStore('rows', { keyPath: 'id' });
        rows.createIndex('live', 'live');
        rows.createIndex('unkeyed', 'u', { multiEntry: true });
        for (const index of this.m_indexes) rows.createIndex(index.name, [`p.${index.field}`, 'id']);
        req.result.createObjectStore('meta');
      };
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    });
    return this.m_db;
  }

  // Resolves true once the store holds the database's current state; false when it cannot
  // be used (the collection then reads through PouchDB alone).
  ready(): Promise<boolean> {
    this.m_ready ??= this.bring_up().catch(() => false);
    return this.m_ready;
  }

  private async bring_up(): Promise<boolean> {
    const db = await this.open();
    let since = await request(db.transaction('meta').objectStore('meta').get('seq'));
    if (since === undefined) since = await this.build();
    await this.catch_up(since);
    return !this.m_closed;
  }

  // Ready, and its live rows counted against the database's documents (counting takes a
  // while, so the first pages do not wait for it); built again when they differ.
  verified(): Promise<boolean> {
    this.m_verified ??= (async () => {
      if (!(await this.ready())) return false;
      await this.flush();
      const [live, info] = await Promise.all([this.live_count(), this.m_pouch.info()]);
      if (live !== info.doc_count) await this.catch_up(await this.build());
      return !this.m_closed;
    })().catch(() => false);
    return this.m_verified;
  }

  // Everything from PouchDB once; the sequence read first, so later changes are caught up.
  private async build(): Promise<number | string> {
    const db = await this.open();
    const { update_seq } = await this.m_pouch.info();
    const all = await this.m_pouch.allDocs({ include_docs: true });
    const tx = db.transaction(['rows', 'meta'], 'readwrite');
    const rows = tx.objectStore('rows');
    rows.clear();
    for (const row of all.rows) {
      if (row.doc && !row.doc._deleted) rows.put(this.record_of(row.id, row.doc._rev!, strip(row.doc)));
    }
    tx.objectStore('meta').put(update_seq, 'seq');
    await done(tx);
    return update_seq;
  }

  private async catch_up(since: number | string): Promise<number | string> {
    const feed = (await (this.m_pouch.changes({ since, include_docs: true }) as unknown as Promise<{
      results: { id: string; deleted?: boolean; changes: { rev: string }[]; doc?: PouchDoc }[];
      last_seq: number | string;
    }>)) ?? { results: [], last_seq: since };
    for (const change of feed.results) {
      const rev = change.doc?._rev ?? change.changes[0]?.rev;
      if (!rev) continue;
      this.m_ops.push({ kind: 'put', id: change.id, rev, p: change.deleted || !change.doc ? null : strip(change.doc) });
    }
    this.m_seq = feed.last_seq;
    await this.flush();
    return feed.last_seq;
  }

  private record_of(id: string, rev: string, p: Properties | null): Record_ {
    if (!p) return { id, rev };
    const unkeyed = this.m_indexes.filter((index) => !is_plain_key(p[index.field])).map((index) => index.name);
    return unkeyed.length > 0 ? { id, rev, live: 1, p, u: unkeyed } : { id, rev, live: 1, p };
  }

  put(id: string, rev: string, properties: Properties | null, seq?: number | string): void {
    this.m_ops.push({ kind: 'put', id, rev, p: properties });
    if (seq !== undefined) this.m_seq = seq;
    this.schedule();
  }

  purge(id: string): void {
    this.m_ops.push({ kind: 'purge', id });
    this.schedule();
  }

  private schedule(): void {
    if (this.m_flush || this.m_closed) return;
    this.m_flush = new Promise<void>((resolve) => setTimeout(resolve, 0)).then(() => this.write());
  }

  // Waits until every write asked for so far is stored; once closed, what is left is dropped. (A
  // write of a closed store ends before it is handed back, so asking for one then would wait on
  // it again and again without a turn of the page's event loop.)
  async flush(): Promise<void> {
    while ((this.m_ops.length > 0 && !this.m_closed) || this.m_flush) {
      if (!this.m_flush) this.m_flush = this.write();
      await this.m_flush.catch(dropped('写入行缓存失败：'));
    }
  }

  private async write(): Promise<void> {
    try {
      const ops = this.m_ops;
      const seq = this.m_seq;
      this.m_ops = [];
      if (ops.length === 0 || this.m_closed) return;
      const db = await this.open();
      const tx = db.transaction(['rows', 'meta'], 'readwrite');
      const rows = tx.objectStore('rows');
      for (const op of ops) {
        if (op.kind === 'purge') {
          rows.delete(op.id);
          continue;
        }
        const read = rows.get(op.id);
        read.onsuccess = () => {
          const stored = read.result as Record_ | undefined;
          if (stored && generation(stored.rev) > generation(op.rev)) return;
          rows.put(this.record_of(op.id, op.rev, op.p));
        };
      }
      if (seq !== null) tx.objectStore('meta').put(seq, 'seq');
      await done(tx);
    } finally {
      this.m_flush = null;
    }
  }

  private async live_count(): Promise<number> {
    const db = await this.open();
    return request(db.transaction('rows').objectStore('rows').index('live').count());
  }

  // Up to `limit` live rows of a list index, latest first: below `after` (a (time, id) pair)
  // when given, and with a time not below `lower` when given. Null when some live row is not
  // in the index (its time is no number or text), so the order would not be the query's.
  async page(index: string, limit: number, after?: Value[], lower?: Value): Promise<StoredRow[] | null> {
    const db = await this.open();
    const tx = db.transaction('rows');
    const rows = tx.objectStore('rows');
    if ((await request(rows.index('unkeyed').count(IDBKeyRange.only(index)))) > 0) return null;
    let range: IDBKeyRange | undefined;
    try {
      if (after && lower !== undefined) range = IDBKeyRange.bound([lower], after, false, true);
      else if (after) range = IDBKeyRange.upperBound(after, true);
      else if (lower !== undefined) range = IDBKeyRange.lowerBound([lower]);
    } catch {
      // An empty range (lower above after) or a value that is no key.
      return after && lower !== undefined ? [] : null;
    }
    if (limit === 0) return [];
    // Three requests whatever the page's size: the key `limit` rows down from the top of the
    // range, then the rows from there up in one read. A cursor stepped row by row would wait,
    // at each step, behind whatever else the storage is reading (a snapshot loading).
    const list = rows.index(index);
    const bottom = await new Promise<IDBValidKey | null>((resolve, reject) => {
      const cursor = list.openKeyCursor(range, 'prev');
      let advanced = limit === 1;
      cursor.onsuccess = () => {
        const at = cursor.result;
        // None, or fewer than `limit`: the page is the whole range.
        if (!at) return resolve(null);
        if (advanced) return resolve(at.key);
        advanced = true;
        at.advance(limit - 1);
      };
      cursor.onerror = () => reject(cursor.error);
    });
    const span =
      bottom === null ? range
      : range?.upper !== undefined ? IDBKeyRange.bound(bottom, range.upper, false, range.upperOpen)
      : IDBKeyRange.lowerBound(bottom);
    const values = (await request(list.getAll(span, limit))) as Record_[];
    return values.reverse().map((value) => ({ id: value.id, rev: value.rev, p: value.p! }));
  }

  // Every live row, once the store is caught up and verified. Read in parts of SNAPSHOT_PART
  // rows in id order, each in a transaction of its own: one read of a large library holds the
  // storage and the page for long enough that list pages asked for meanwhile (a screen opened
  // while the snapshot loads) would wait behind it. A row written between two parts is one the
  // caller also hears of through `put` (the collection replays those after the load).
  async all(): Promise<StoredRow[]> {
    if (!(await this.verified())) throw new Error('the list index cannot be used');
    await this.flush();
    const db = await this.open();
    const out: StoredRow[] = [];
    let after: string | null = null;
    for (;;) {
      const range = after === null ? undefined : IDBKeyRange.lowerBound(after, true);
      const values = (await request(db.transaction('rows').objectStore('rows').getAll(range, SNAPSHOT_PART))) as Record_[];
      for (const value of values) if (value.live) out.push({ id: value.id, rev: value.rev, p: value.p! });
      if (values.length < SNAPSHOT_PART) return out;
      after = values[values.length - 1].id;
    }
  }

  async close(): Promise<void> {
    await this.flush().catch(dropped('写入行缓存失败：'));
    this.m_closed = true;
    if (this.m_db) (await this.m_db.catch(() => null))?.close();
  }
}

// A number or a text: the values an IndexedDB index orders as the query does.
function is_plain_key(value: unknown): boolean {
  return (typeof value === 'number' && !Number.isNaN(value)) || typeof value === 'string';
}

function strip(doc: PouchDoc): Properties {
  const properties: Properties = {};
  for (const key in doc) if (!key.startsWith('_')) properties[key] = doc[key] as Properties[string];
  return properties;
}
