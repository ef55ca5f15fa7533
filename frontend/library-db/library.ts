// The library database of the signed-in account: its collections and
// indexes, the shared handles that every repository and listener uses, and
// opening, reopening and deleting it.

import { appBus } from './app_bus.js';
import type { Collection, CollectionDefinition } from './collection.js';
import { Database, type DatabaseConfiguration, type HeldDatabase } from './database.js';
import { property as p } from './query.js';
import type { Storage } from './storage.js';
import { dropped } from './dropped.js';

export const AUDIOS = 's1.audios';
export const ALBUMS = 's1.albums';
export const ARTISTS = 's1.artists';
export const FAVORITES = 's1.favorites';
export const PLAYLIST = 's1.playlist';
export type CollectionName = typeof AUDIOS | typeof ALBUMS | typeof ARTISTS | typeof FAVORITES | typeof PLAYLIST;

export const GUEST_DATABASE = 'guest';

const single = (name: string) => ({ name, expressions: [p(name)] });
// The list orders: a time, then the id, so that keyset pages never tie.
const by_then_id = (name: string) => ({ name: `${name}_id`, expressions: [p(name), p('id')] });

const COLLECTIONS: CollectionDefinition[] = [
  {
    name: AUDIOS,
    indexes: [
      single('createTime'),
      single('songName'),
      single('indexAlbum'),
      single('topPick'),
      single('albumId'),
      single('updateTime'),
      { name: 'playCount_updateTime', expressions: [p('playCount'), p('updateTime')] },
      by_then_id('updateTime'),
      by_then_id('createTime'),
    ],
    // What the keyword searches compare.
    lowered: ['songName'],
  },
  {
    name: ALBUMS,
    indexes: [single('updateTime'), single('artistId'), single('albumName'), by_then_id('updateTime')],
    lowered: ['albumName'],
  },
  { name: ARTISTS, indexes: [single('updateTime'), single('artistName'), by_then_id('updateTime')], lowered: ['artistName'] },
  { name: FAVORITES, indexes: [single('order')] },
  // The queue is written over whole at every change and never replicated: no history is kept.
  { name: PLAYLIST, indexes: [single('updateTime')], history: 'latest' },
];

export const LIBRARY_CONFIGURATION: DatabaseConfiguration = { version: 1, collections: COLLECTIONS };

let storage: Storage | null = null;
let current: Database | null = null;
// Each open takes a ticket; only the latest open's database is kept, so two
// account changes in quick succession end on the one asked for last.
let latest_ticket = 0;
let latest_open: Promise<Database> | null = null;
let current_ticket = 0;
// Closes under way, by database name: the same database is not opened or
// deleted again before its close has finished.
const closing = new Map<string, Promise<void>>();

function close_later(database: Database): void {
  const done = database
    .close()
    .catch(dropped('关闭数据库失败：'))
    .finally(() => {
      if (closing.get(database.name) === done) closing.delete(database.name);
    });
  closing.set(database.name, done);
}

// Chooses the storage (IndexedDB in the web view, memory in Node); called
// once at start-up before the first open.
export function configureLibraryStorage(chosen: Storage): void {
  storage = chosen;
}

// The storage chosen at start-up (replication reaches the peer through it).
export function libraryStorage(): Storage {
  if (!storage) throw new Error('library storage is not configured');
  return storage;
}

// An open begun before the start-up knew which database it needs (see openDatabaseEarly).
let early: { name: string; opening: Promise<Database> } | null = null;

// Begins opening the database a start is expected to ask for, while the start still reads the
// configuration that names it: a first open creates the database's storage, which takes the
// storage process most of the start's time and needs nothing from this page meanwhile. The
// next openDatabase takes it over if it names the same database; otherwise it is closed.
export function openDatabaseEarly(name: string): void {
  if (early || current) return;
  const opening = Database.open(name, LIBRARY_CONFIGURATION, libraryStorage());
  // Its failure reaches the open that takes it over; unused, it is dropped (a debug line).
  opening.catch(dropped('提前打开数据库失败：'));
  early = { name, opening };
}

// Forgets the early open; the database it opened, if any, is closed.
function drop_early(): void {
  // A failed open was logged when it began (openDatabaseEarly).
  early?.opening.then(close_later, () => {});
  early = null;
}

function take_early(name: string): Promise<Database> | null {
  if (early?.name !== name) {
    drop_early();
    return null;
  }
  const { opening } = early;
  early = null;
  return opening;
}

async function open_with_ticket(name: string, ticket: number): Promise<Database> {
  const begun = take_early(name);
  await closing.get(name);
  const database = await (begun ?? Database.open(name, LIBRARY_CONFIGURATION, libraryStorage()));
  if (ticket !== latest_ticket) {
    // A later open overtook this one: it decides which database is current,
    // and its caller gets that one too.
    close_later(database);
    return latest_open!;
  }
  current = database;
  current_ticket = ticket;
  appBus.emit('dbChange');
  return database;
}

export function openDatabase(name: string): Promise<Database> {
  const ticket = ++latest_ticket;
  const opening = open_with_ticket(name, ticket);
  latest_open = opening;
  return opening;
}

// The database open until now stays current (repositories keep working on
// it) until the new one is ready; then it is closed without waiting. Asked
// for the database already open, it stays open and "dbChange" follows as
// after any open.
export async function reopenDatabase(name: string): Promise<Database> {
  const previous = current;
  if (previous && previous.isOpen && previous.name === name && current_ticket === latest_ticket) {
    appBus.emit('dbChange');
    return previous;
  }
  const database = await openDatabase(name);
  if (previous && previous !== current) close_later(previous);
  return database;
}

// The writes held by the open database (see Database.hold) are waited for, then its storage goes.
export async function deleteDatabase(name: string): Promise<void> {
  if (current?.name === name) {
    const open = current;
    current = null;
    await open.close();
  }
  if (early?.name === name) {
    const { opening } = early;
    early = null;
    // Storage still open here would hold its deletion back; a failed open was logged when it began.
    await opening.then(
      (database) => database.close(),
      () => {},
    );
  }
  await closing.get(name);
  await Database.delete(name, LIBRARY_CONFIGURATION, libraryStorage());
}

// Empties the library of that name for good, in the time its storage takes to drop a database
// whatever it holds: the storage of every collection, with its list index and the replication
// checkpoints kept in it, is deleted, so nothing of it is left or replicated as a deletion, and
// a later replication starts from the beginning. Writes asked for before it began are waited
// for and go with it. Where it was the open database it is open again afterwards ("dbChange"
// follows), made anew and empty, unless another open was asked for meanwhile; while it runs no
// database is open. Rejects when the storage refuses the deletion, what is left of the library
// open again (the caller finishes the clear by calling again).
export async function clearDatabase(name: string): Promise<void> {
  const was_open = current?.name === name;
  const ticket = latest_ticket;
  try {
    await deleteDatabase(name);
  } finally {
    if (was_open && ticket === latest_ticket) await openDatabase(name);
  }
}

// Hands the write to the database open now (Database.hold): it lands there, however long it
// waits for its turn, or nowhere. Rejects while none is open.
export function writeToOpenDatabase<T>(work: (database: HeldDatabase) => Promise<T>): Promise<T> {
  if (!current) return Promise.reject(new Error('no library database is open'));
  return current.hold(work);
}

export async function databaseExists(name: string): Promise<boolean> {
  return Database.exists(name, LIBRARY_CONFIGURATION, libraryStorage());
}

// The open database, or null while none is open.
export function currentDatabase(): Database | null {
  return current;
}

// The collection handle of the open database.
export function collection(name: CollectionName): Collection {
  if (!current) throw new Error('no library database is open');
  return current.collection(name);
}

// For tests: forget the open database without closing storage.
export async function closeLibrary(): Promise<void> {
  const open = current;
  current = null;
  latest_ticket++;
  drop_early();
  if (open) await open.close();
}
