// A collection of documents over one PouchDB database: documents read and
// written by id, change listeners, purge, best-effort batches and queries.
//
// Queries run over an in-memory snapshot of the collection that local
// writes and the database's own change feed (which also carries what
// replication writes) keep fresh, with the collection's indexes kept as
// sorted lists, so a page of a list reads only the rows it returns.

import {
  collate,
  compare_in_order,
  compile,
  evaluate,
  evaluate_after,
  evaluate_count,
  expr_equal,
  fold,
  MISSING,
  n1ql_lower,
  with_lowered,
  type Expr,
  type Parameters,
  type Properties,
  type Query,
  type Value,
} from './query.js';
import type { History, PouchChange, PouchChangesFeed, PouchDatabase, PouchDoc, Storage } from './storage.js';
import type { ListIndex, RowStore } from './row_store.js';
import { dropped } from './dropped.js';

export interface DocumentChange {
  id: string;
  revision: string;
  deleted: boolean;
}

// One delivery to a change listener, keyed by document id.
export type ChangeBatch = Map<string, DocumentChange>;
export type ChangeListener = (changes: ChangeBatch) => void;

export interface ListenerToken {
  remove(): void;
}

export interface IndexDefinition {
  name: string;
  expressions: Expr[];
}

export interface CollectionDefinition {
  // Full name, scope and collection: "s1.audios".
  name: string;
  indexes: IndexDefinition[];
  // Properties that queries compare lower-cased (the keyword searches): each row's LOWER of
  // them is worked out once, as the row is read in or changes, not by every query.
  lowered?: string[];
  // How much of each document's history the storage keeps ('kept' by default). 'latest' suits a
  // collection that is never replicated and whose documents are written over often.
  history?: History;
}

export class DocumentError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'DocumentError';
  }
}

// A best-effort batch stored what it could and left these out.
export class BatchError extends Error {
  readonly leftOut: MutableDocument[];
  constructor(leftOut: MutableDocument[]) {
    super(`${leftOut.length} document(s) could not be saved: ${leftOut.map((d) => d.id).join(', ')}`);
    this.name = 'BatchError';
    this.leftOut = leftOut;
  }
}

// A document as the caller holds it: its id, the revision it was read at
// (null for one not yet saved) and a private copy of its properties.
export class MutableDocument {
  readonly id: string;
  revisionId: string | null;
  properties: Properties;

  constructor(id: string, properties: Properties = {}, revisionId: string | null = null) {
    this.id = id;
    this.properties = properties;
    this.revisionId = revisionId;
  }

  toJSON(): Properties {
    return structuredClone(this.properties);
  }
}

// Takes over a document that PouchDB just made for us, dropping its
// storage fields; no copy is needed.
function own_properties(doc: PouchDoc): Properties {
  const properties = doc as Properties;
  delete properties._id;
  delete properties._rev;
  delete properties._deleted;
  return properties;
}

function copy_properties(doc: PouchDoc): Properties {
  const properties: Properties = {};
  for (const [key, value] of Object.entries(doc)) {
    if (!key.startsWith('_')) properties[key] = structuredClone(value) as Properties[string];
  }
  return properties;
}

// PouchDB reserves top-level fields beginning with "_"; a record that
// carries them is a copy of a stored document (with another collection's
// revision) and would write over that revision's history.
function check_properties(id: string, properties: Properties) {
  if (typeof id !== 'string' || id === '' || id.startsWith('_')) {
    throw new DocumentError(`invalid document id: ${JSON.stringify(id)}`);
  }
  for (const key of Object.keys(properties)) {
    if (key.startsWith('_')) throw new DocumentError(`document ${id} carries the reserved property ${key}`);
  }
}

// A deep copy of plain JSON data; faster than structuredClone for the
// many small records a list query returns.
function json_copy<T>(value: T): T {
  if (value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) return value.map(json_copy) as T;
  const copy: Record<string, unknown> = {};
  for (const key in value) copy[key] = json_copy((value as Record<string, unknown>)[key]);
  return copy as T;
}

function generation(rev: string): number {
  return parseInt(rev, 10) || 0;
}

function is_status(error: unknown, status: number): boolean {
  return (error as { status?: number } | null)?.status === status;
}

// Fields a deletion keeps, so that the push filter and the peer's channel
// filter can still route it; the record's content goes.
const TOMBSTONE_FIELDS = ['id', 'uid'];

interface Row {
  rev: string;
  properties: Properties;
  // Arrival order, which breaks ties "in the order the database gives".
  order: number;
  // LOWER of the collection's `lowered` properties, in their order.
  lowered: Value[];
}

interface IndexEntry {
  id: string;
  keys: Value[];
  order: number;
  // The row at the time of the entry: a row's change puts a new entry.
  row: Row;
}

// Built the first time a query needs it, then kept up to date.
class SortedIndex {
  readonly definition: IndexDefinition;
  built = false;
  entries: IndexEntry[] = [];
  private m_positions = new Map<string, IndexEntry>();

  constructor(definition: IndexDefinition) {
    this.definition = definition;
  }

  private compare(a: IndexEntry, b: IndexEntry): number {
    for (let i = 0; i < a.keys.length; i++) {
      const c = collate(a.keys[i], b.keys[i]);
      if (c !== 0) return c;
    }
    return a.order - b.order;
  }

  // The first position whose keys are not below `keys` (`after_equal`: not up to them).
  bound(keys: Value[], after_equal: boolean): number {
    let low = 0;
    let high = this.entries.length;
    while (low < high) {
      const mid = (low + high) >>> 1;
      let c = 0;
      for (let i = 0; i < keys.length && c === 0; i++) c = collate(this.entries[mid].keys[i], keys[i]);
      if (c < 0 || (c === 0 && after_equal)) low = mid + 1;
      else high = mid;
    }
    return low;
  }

  private search(entry: IndexEntry): number {
    let low = 0;
    let high = this.entries.length;
    while (low < high) {
      const mid = (low + high) >>> 1;
      if (this.compare(this.entries[mid], entry) < 0) low = mid + 1;
      else high = mid;
    }
    return low;
  }

  keys_of(properties: Properties): Value[] {
    return this.definition.expressions.map((expr) => evaluate(expr, properties, {}));
  }

  private entry_of(id: string, row: Row): IndexEntry {
    return { id, keys: this.keys_of(row.properties), order: row.order, row };
  }

  build(rows: Map<string, Row>) {
    this.built = true;
    this.entries = [];
    this.m_positions.clear();
    for (const [id, row] of rows) {
      const entry = this.entry_of(id, row);
      this.entries.push(entry);
      this.m_positions.set(id, entry);
    }
    this.entries.sort((a, b) => this.compare(a, b));
  }

  remove(id: string) {
    if (!this.built) return;
    const entry = this.m_positions.get(id);
    if (!entry) return;
    const at = this.search(entry);
    if (this.entries[at] === entry) this.entries.splice(at, 1);
    else this.entries.splice(this.entries.indexOf(entry), 1);
    this.m_positions.delete(id);
  }

  put(id: string, row: Row) {
    if (!this.built) return;
    this.remove(id);
    const entry = this.entry_of(id, row);
    this.entries.splice(this.search(entry), 0, entry);
    this.m_positions.set(id, entry);
  }
}

// Loads the snapshots of one database's listed collections (those with a persisted list
// index) in the background: a little after a first list page has been served, or as soon as a
// query starts loading one. Each waits for the smaller ones: a large snapshot keeps the page
// busy while it is read in, and the small album and artist snapshots would wait behind it, so
// a search over songs, albums and artists finds them loaded by the time the songs are.
export class SnapshotLoader {
  private m_collections: { collection: Collection; size: number }[] = [];
  private m_scheduled = false;
  private m_started = false;

  add(collection: Collection, size: number): void {
    this.m_collections.push({ collection, size });
    this.m_collections.sort((a, b) => a.size - b.size);
  }

  schedule(): void {
    if (this.m_scheduled) return;
    this.m_scheduled = true;
    // After the first page has had its turn to show.
    setTimeout(() => void this.turn(null), SNAPSHOT_DELAY_MS);
  }

  // Starts every load (once) and resolves when those of the collections before `collection`
  // (all of them for null) have ended, failed ones included.
  async turn(collection: Collection | null): Promise<void> {
    // Lets the caller's own load be set before the others call back into it.
    await null;
    const order = this.m_collections.map((entry) => entry.collection);
    if (!this.m_started) {
      this.m_started = true;
      for (const other of order) void other.loadSnapshot();
    }
    const at = collection ? order.indexOf(collection) : -1;
    const before = at < 0 ? (collection ? [] : order) : order.slice(0, at);
    await Promise.all(before.map((other) => other.loadSnapshot()));
  }
}

export class Collection {
  readonly name: string;
  // The PouchDB database behind the collection; for the replicator only.
  readonly pouch: PouchDatabase;

  private m_storage: Storage;
  private m_feed: PouchChangesFeed | null = null;
  private m_listeners = new Set<ChangeListener>();
  private m_pending: ChangeBatch = new Map();
  private m_flush_scheduled = false;
  private m_closed = false;

  // The snapshot: null until the first query loads it.
  private m_rows: Map<string, Row> | null = null;
  private m_loading: Promise<Map<string, Row>> | null = null;
  // Updates that arrive while the snapshot loads, applied after it.
  private m_updates_while_loading: [string, string, Properties | null][] = [];
  // Generation of the last deletion seen per id, so that a late feed event
  // of an older revision does not bring a deleted document back.
  private m_tombstones = new Map<string, number>();
  private m_next_order = 0;
  private m_indexes: SortedIndex[];
  private m_lowered: readonly string[];
  // The persisted list index, where the storage has one: serves list pages until the
  // snapshot is loaded, and loads the snapshot.
  private m_row_store: RowStore | null = null;
  private m_loader: SnapshotLoader;

  // `loader` is shared by the collections of one database (a collection of its own gets one);
  // `size` is its document count at opening, which orders the loads.
  constructor(pouch: PouchDatabase, definition: CollectionDefinition, storage: Storage, loader = new SnapshotLoader(), size = 0) {
    this.name = definition.name;
    this.m_loader = loader;
    this.pouch = pouch;
    this.m_storage = storage;
    this.m_indexes = definition.indexes.map((index) => new SortedIndex(index));
    this.m_lowered = definition.lowered ?? [];
    const lists = definition.indexes.filter(is_list_index).map((index) => ({
      name: index.name,
      field: (index.expressions[0] as { path: string }).path,
    }));
    if (storage.rows && lists.length > 0) {
      this.m_row_store = storage.rows(pouch, lists);
      void this.m_row_store.ready();
      // Only snapshots fed by a list index: one read through PouchDB would hold the others up.
      loader.add(this, size);
    }
    this.m_feed = pouch
      .changes({ since: 'now', live: true, include_docs: true })
      .on('change', (change) => this.on_feed_change(change))
      // The feed ends with the database; nothing to recover.
      .on('error', dropped('数据变化订阅出错：'));
  }

  get isOpen(): boolean {
    return !this.m_closed;
  }

  async close(): Promise<void> {
    if (this.m_closed) return;
    this.m_closed = true;
    this.m_feed?.cancel();
    this.m_feed = null;
    this.m_listeners.clear();
    await this.m_row_store?.close();
    await this.pouch.close();
  }

  // ---- documents

  async getDocument(id: string): Promise<MutableDocument | null> {
    try {
      const doc = await this.pouch.get(id);
      return new MutableDocument(id, copy_properties(doc), doc._rev ?? null);
    } catch (error) {
      if (is_status(error, 404)) return null;
      throw error;
    }
  }

  // Last write wins: a save over a newer revision (or over an existing
  // document, for a new one) replaces it.
  async save(doc: MutableDocument): Promise<void> {
    check_properties(doc.id, doc.properties);
    const properties = structuredClone(doc.properties);
    let rev = doc.revisionId ?? undefined;
    for (let attempt = 0; ; attempt++) {
      try {
        const result = await this.pouch.put({ ...properties, _id: doc.id, ...(rev ? { _rev: rev } : {}) });
        doc.revisionId = result.rev!;
        this.apply_update(doc.id, result.rev!, properties);
        return;
      } catch (error) {
        if (!is_status(error, 409) || attempt >= 3) throw error;
        rev = await this.current_revision(doc.id);
      }
    }
  }

  // Leaves a tombstone, which replication pushes.
  async deleteDocument(doc: MutableDocument): Promise<void> {
    let rev = doc.revisionId ?? (await this.current_revision(doc.id));
    if (!rev) throw new DocumentError(`document ${doc.id} does not exist`);
    const kept: Properties = {};
    for (const field of TOMBSTONE_FIELDS) {
      if (doc.properties[field] !== undefined) kept[field] = structuredClone(doc.properties[field]);
    }
    for (let attempt = 0; ; attempt++) {
      try {
        const result = await this.pouch.put({ ...kept, _id: doc.id, _rev: rev, _deleted: true });
        doc.revisionId = result.rev!;
        this.apply_update(doc.id, result.rev!, null);
        return;
      } catch (error) {
        if (!is_status(error, 409) || attempt >= 3) throw error;
        rev = await this.current_revision(doc.id);
        if (!rev) throw new DocumentError(`document ${doc.id} does not exist`);
      }
    }
  }

  // Removes the document without a trace: no tombstone, nothing to
  // replicate. A purge of an id that is not stored does nothing.
  async purge(id: string): Promise<void> {
    await this.m_storage.purge_document(this.pouch, id);
    this.apply_purge(id);
  }

  async purgeMultiple(ids: string[]): Promise<void> {
    for (const id of ids) await this.purge(id);
  }

  // Saves all documents in one batch; a document that cannot be saved (a
  // new one whose id exists, or one read at an older revision) is left out,
  // the others are stored, and the batch then fails with the left-out ones.
  async updateMultiple(docs: MutableDocument[], options: { bestEffort: true }): Promise<void> {
    if (!options.bestEffort) throw new DocumentError('only best-effort batches are supported');
    for (const doc of docs) check_properties(doc.id, doc.properties);
    if (docs.length === 0) return;
    const bodies = docs.map((doc) => ({
      ...structuredClone(doc.properties),
      _id: doc.id,
      ...(doc.revisionId ? { _rev: doc.revisionId } : {}),
    }));
    const results = await this.pouch.bulkDocs(bodies);
    const left_out: MutableDocument[] = [];
    results.forEach((result, i) => {
      const doc = docs[i];
      if (result.error || !result.rev) {
        left_out.push(doc);
        return;
      }
      doc.revisionId = result.rev;
      this.apply_update(doc.id, result.rev, copy_properties(bodies[i]));
    });
    if (left_out.length > 0) throw new BatchError(left_out);
  }

  // Makes these documents the collection's whole content in one storage write: one whose id is
  // stored is written over its current revision (left as it is where its content is the same),
  // the others are created, and every stored document not among them is deleted (a bare
  // tombstone, left in place: for a collection never replicated). One bulk write is one transaction of either
  // storage, so it is stored whole or not at all; the snapshot and the list index take it once it
  // has committed, and a write the storage refuses rejects with both left as they were. An id
  // given twice is written once, as its first document.
  // The stored revisions come from the snapshot, which every write of the collection keeps
  // exact once it has committed: the caller runs this in turn with every other write of the
  // collection and nothing else writes it (no replication), or that document's part would fail
  // (a BatchError, the rest stored).
  async replaceAll(docs: MutableDocument[]): Promise<void> {
    for (const doc of docs) check_properties(doc.id, doc.properties);
    // Each stored document's revision and content.
    const stored = new Map<string, [string, string]>();
    for (const [id, row] of await this.rows()) stored.set(id, [row.rev, JSON.stringify(row.properties)]);
    const given = new Map<string, MutableDocument>();
    for (const doc of docs) if (!given.has(doc.id)) given.set(doc.id, doc);
    const leaving = [...stored.keys()].filter((id) => !given.has(id));
    // The documents to write, each with its content as JSON (which copies it).
    const written: [MutableDocument, string][] = [];
    for (const doc of given.values()) {
      const content = JSON.stringify(doc.properties);
      if (stored.get(doc.id)?.[1] !== content) written.push([doc, content]);
    }
    const bodies: PouchDoc[] = written.map(([doc, content]) => {
      const rev = stored.get(doc.id)?.[0];
      return { ...(JSON.parse(content) as Properties), _id: doc.id, ...(rev ? { _rev: rev } : {}) };
    });
    for (const id of leaving) bodies.push({ _id: id, _rev: stored.get(id)![0], _deleted: true });
    if (bodies.length === 0) return;
    const results = await this.pouch.bulkDocs(bodies);
    const left_out: MutableDocument[] = [];
    results.forEach((result, i) => {
      const [doc, content] = written[i] ?? [new MutableDocument(bodies[i]._id), null];
      if (result.error || !result.rev) {
        left_out.push(doc);
        return;
      }
      doc.revisionId = result.rev;
      this.apply_update(doc.id, result.rev, content === null ? null : (JSON.parse(content) as Properties));
    });
    if (left_out.length > 0) throw new BatchError(left_out);
  }

  // Which of the ids name a live document, in one read.
  async existing(ids: string[]): Promise<Set<string>> {
    const found = new Set<string>();
    if (ids.length === 0) return found;
    const result = await this.pouch.allDocs({ keys: ids });
    for (const row of result.rows) if (row && !row.error && row.value && !row.value.deleted) found.add(row.id);
    return found;
  }

  private async current_revision(id: string): Promise<string | undefined> {
    const result = await this.pouch.allDocs({ keys: [id] });
    const row = result.rows[0];
    return row && !row.error ? row.value?.rev : undefined;
  }

  // Resolves once the persisted list index (where there is one) holds every write so far.
  async settled(): Promise<void> {
    if (!this.m_row_store) return;
    await this.m_row_store.verified();
    await this.m_row_store.flush();
  }

  // ---- change listeners

  addChangeListener(listener: ChangeListener): ListenerToken {
    this.m_listeners.add(listener);
    return { remove: () => void this.m_listeners.delete(listener) };
  }

  private on_feed_change(change: PouchChange) {
    if (this.m_closed) return;
    const revision = change.doc?._rev ?? change.changes[0]?.rev;
    if (!revision) return;
    const deleted = change.deleted === true || change.doc?._deleted === true;
    this.apply_update(change.id, revision, deleted || !change.doc ? null : own_properties(change.doc), change.seq);
    this.m_pending.set(change.id, { id: change.id, revision, deleted });
    // The feed reports one document at a time; deliver what arrived in the
    // same turn of the event loop as one batch.
    if (!this.m_flush_scheduled) {
      this.m_flush_scheduled = true;
      setTimeout(() => this.flush(), 0);
    }
  }

  private flush() {
    this.m_flush_scheduled = false;
    const batch = this.m_pending;
    this.m_pending = new Map();
    if (batch.size === 0 || this.m_closed) return;
    for (const listener of [...this.m_listeners]) {
      try {
        listener(new Map(batch));
      } catch (error) {
        // A failing listener must not keep the others from their changes.
        dropped('数据变化监听器失败：')(error);
      }
    }
  }

  // ---- snapshot

  private apply_update(id: string, rev: string, properties: Properties | null, seq?: number | string) {
    this.m_row_store?.put(id, rev, properties, seq);
    if (this.m_loading && !this.m_rows) {
      this.m_updates_while_loading.push([id, rev, properties]);
      return;
    }
    if (this.m_rows) this.apply_to_rows(this.m_rows, id, rev, properties);
  }

  private apply_to_rows(rows: Map<string, Row>, id: string, rev: string, properties: Properties | null) {
    const current = rows.get(id);
    const gen = generation(rev);
    if (current && generation(current.rev) > gen) return;
    const deleted_at = this.m_tombstones.get(id);
    if (!current && deleted_at !== undefined && deleted_at > gen) return;
    if (properties === null) {
      if (current) rows.delete(id);
      this.m_tombstones.set(id, gen);
      for (const index of this.m_indexes) index.remove(id);
      return;
    }
    this.m_tombstones.delete(id);
    const row = this.make_row(rev, properties, current?.order ?? this.m_next_order++);
    rows.set(id, row);
    for (const index of this.m_indexes) index.put(id, row);
  }

  private make_row(rev: string, properties: Properties, order: number): Row {
    const lowered = this.m_lowered.map((path) => {
      const value = properties[path];
      return n1ql_lower(value === undefined ? MISSING : value);
    });
    return { rev, properties, order, lowered };
  }

  private apply_purge(id: string) {
    this.m_row_store?.purge(id);
    this.m_tombstones.delete(id);
    if (this.m_loading && !this.m_rows) {
      this.m_updates_while_loading.push([id, '', null]);
      return;
    }
    if (!this.m_rows) return;
    this.m_rows.delete(id);
    for (const index of this.m_indexes) index.remove(id);
  }

  private rows(): Promise<Map<string, Row>> {
    if (this.m_rows) return Promise.resolve(this.m_rows);
    if (!this.m_loading) {
      this.m_loading = (async () => {
        await this.m_loader.turn(this);
        const rows = new Map<string, Row>();
        const stored = this.m_row_store && (await this.m_row_store.verified()) ? await this.m_row_store.all().catch(() => null) : null;
        if (stored) {
          for (const r of stored) rows.set(r.id, this.make_row(r.rev, r.p, this.m_next_order++));
        } else {
          const result = await this.pouch.allDocs({ include_docs: true });
          for (const r of result.rows) {
            if (r.doc && !r.doc._deleted) rows.set(r.id, this.make_row(r.doc._rev!, own_properties(r.doc), this.m_next_order++));
          }
        }
        for (const [id, rev, properties] of this.m_updates_while_loading) {
          if (rev === '') {
            rows.delete(id);
            for (const index of this.m_indexes) index.remove(id);
          } else {
            this.apply_to_rows(rows, id, rev, properties);
          }
        }
        this.m_updates_while_loading = [];
        this.m_rows = rows;
        return rows;
      })();
      this.m_loading.catch(() => {
        // A failed load is tried again by the next query.
        this.m_loading = null;
      });
    }
    return this.m_loading;
  }

  // ---- queries

  // Runs a query on this collection. Rows of a "records" query are copies
  // of the documents' properties; rows of an "ids" query are {id}.
  async execute<T = Properties>(query: Query, params: Parameters = {}): Promise<T[]> {
    if (query.from !== this.name) throw new DocumentError(`query on ${query.from} run on ${this.name}`);
    const limit = evaluate_count(query.limit, params, 'LIMIT');
    const offset = evaluate_count(query.offset, params, 'OFFSET') ?? 0;
    if (!this.m_rows) {
      const early = await this.early_page<T>(query, params, limit, offset);
      if (early) return early;
    }
    const rows = await this.rows();
    const wanted = limit === undefined ? Infinity : offset + limit;
    const after = evaluate_after(query, params);
    const where = query.where ? compile(with_lowered(fold(query.where, params), this.m_lowered)) : null;
    const matches = (row: Row) => !where || where(row.properties, params, row.lowered) === true;

    let ids: string[] = [];
    const index = this.index_for(query);
    if (index && !index.built) index.build(rows);
    if (index) {
      const descending = query.orderBy![0].direction === 'DESC';
      const entries = index.entries;
      // Walking forwards from the first entry past `after`, or backwards from the last before it.
      let start = descending ? entries.length - 1 : 0;
      if (after) start = descending ? index.bound(after, false) - 1 : index.bound(after, true);
      for (let n = start; n >= 0 && n < entries.length && ids.length < wanted; n += descending ? -1 : 1) {
        const entry = entries[n];
        if (matches(entry.row)) ids.push(entry.id);
      }
    } else {
      const found: [string, Row][] = [];
      const orderings = query.orderBy ?? [];
      const past = (properties: Properties) =>
        !after || compare_in_order(orderings, orderings.map((o) => evaluate(o.expr, properties, params)), after) > 0;
      for (const [id, row] of rows) if (matches(row) && past(row.properties)) found.push([id, row]);
      if (orderings.length > 0) {
        const keyed = found.map(([id, row]) => ({
          id,
          order: row.order,
          keys: orderings.map((o) => evaluate(o.expr, row.properties, params)),
        }));
        keyed.sort((a, b) => {
          for (let i = 0; i < orderings.length; i++) {
            const c = collate(a.keys[i], b.keys[i]);
            if (c !== 0) return orderings[i].direction === 'DESC' ? -c : c;
          }
          return a.order - b.order;
        });
        ids = keyed.map((k) => k.id);
      } else {
        ids = found.map(([id]) => id);
      }
    }
    const page = ids.slice(offset, limit === undefined ? undefined : offset + limit);
    if (query.select === 'ids') return page.map((id) => ({ id }) as T);
    return page.map((id) => json_copy(rows.get(id)!.properties) as T);
  }

  // A list page from the persisted list index while the snapshot is not loaded yet: a
  // records query ordered newest first by one of its list orders, limited, without an offset,
  // filtered at most by a lower bound on the time. The snapshot is then loaded a little later.
  private async early_page<T>(query: Query, params: Parameters, limit: number | undefined, offset: number): Promise<T[] | null> {
    const store = this.m_row_store;
    if (!store || query.select !== 'records' || limit === undefined || offset !== 0) return null;
    const orderings = query.orderBy ?? [];
    if (orderings.length !== 2 || orderings.some((o) => o.direction !== 'DESC')) return null;
    const list = store.indexes.find((index) =>
      expr_equal(orderings[0].expr, { kind: 'property', path: index.field }) &&
      expr_equal(orderings[1].expr, { kind: 'property', path: 'id' }),
    );
    if (!list) return null;
    let lower: Value | undefined;
    if (query.where) {
      const where = query.where;
      if (where.kind !== 'compare' || where.op !== '>=' || !expr_equal(where.left, orderings[0].expr)) return null;
      lower = evaluate(where.right, {}, params);
      if (typeof lower !== 'number') return null;
    }
    const after = evaluate_after(query, params);
    if (!(await store.ready())) return null;
    await store.flush();
    const page = await store.page(list.name, limit, after, lower).catch(() => null);
    if (!page) return null;
    this.m_loader.schedule();
    return page.map((row) => json_copy(row.p) as T);
  }

  // Loads the snapshot that queries other than early list pages need; a failed load is left
  // to the next query.
  async loadSnapshot(): Promise<void> {
    if (this.m_closed) return;
    await this.rows().catch(dropped('加载数据快照失败：'));
  }

  // An index serves an ORDER BY whose terms are its expressions, all in one
  // direction (a descending read walks it backwards).
  private index_for(query: Query): SortedIndex | null {
    const orderings = query.orderBy;
    if (!orderings || orderings.length === 0) return null;
    if (!orderings.every((o) => o.direction === orderings[0].direction)) return null;
    for (const index of this.m_indexes) {
      const exprs = index.definition.expressions;
      if (exprs.length === orderings.length && exprs.every((e, i) => expr_equal(e, orderings[i].expr))) return index;
    }
    return null;
  }
}

export { MISSING };

const SNAPSHOT_DELAY_MS = 200;

// A list order: plain properties, the last of them the id (pages by a time, then the id).
function is_list_index(index: IndexDefinition): boolean {
  const exprs = index.expressions;
  return (
    exprs.length === 2 &&
    exprs[0].kind === 'property' &&
    exprs[1].kind === 'property' &&
    (exprs[1] as { path: string }).path === 'id'
  );
}

export type { ListIndex };
