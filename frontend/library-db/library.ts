// The library database of the signed-in account: its collections and
// indexes, the shared handles that every repository and listener uses, and
// opening, reopening and deleting it.

import { appBus } from './app_bus.js';
import type { Collection, CollectionDefinition } from './collection.js';
import { Database, type DatabaseConfiguration } from './database.js';
import { property as p } from './query.js';
import type { Storage } from './storage.js';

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
  },
  { name: ALBUMS, indexes: [single('updateTime'), single('artistId'), single('albumName'), by_then_id('updateTime')] },
  { name: ARTISTS, indexes: [single('updateTime'), single('artistName'), by_then_id('updateTime')] },
  { name: FAVORITES, indexes: [single('order')] },
  { name: PLAYLIST, indexes: [single('updateTime')] },
];

export const LIBRARY_CONFIGURATION: DatabaseConfiguration = { version: 1, collections: COLLECTIONS };

let storage: Storage | null = null;
let current: Database | null = null;
// Each open takes a ticket; only the latest open's database is kept, so two
// account changes in quick succession end on the one asked for last.
let latest_ticket = 0;

// Chooses the storage (IndexedDB in the web view, memory in Node); called
// once at start-up before the first open.
export function configureLibraryStorage(chosen: Storage): void {
  storage = chosen;
}

function the_storage(): Storage {
  if (!storage) throw new Error('library storage is not configured');
  return storage;
}

export async function openDatabase(name: string): Promise<Database> {
  const ticket = ++latest_ticket;
  const database = await Database.open(name, LIBRARY_CONFIGURATION, the_storage());
  if (ticket !== latest_ticket) {
    // A later open overtook this one; it decides which database is current.
    void database.close();
    return database;
  }
  current = database;
  appBus.emit('dbChange');
  return database;
}

export async function reopenDatabase(name: string): Promise<Database> {
  const previous = current;
  if (previous) {
    current = null;
    // Closing is not waited for; the new database opens meanwhile.
    void previous.close().catch(() => {});
  }
  return openDatabase(name);
}

export async function deleteDatabase(name: string): Promise<void> {
  if (current?.name === name) {
    const open = current;
    current = null;
    await open.close();
  }
  await Database.delete(name, LIBRARY_CONFIGURATION, the_storage());
}

export async function databaseExists(name: string): Promise<boolean> {
  return Database.exists(name, LIBRARY_CONFIGURATION, the_storage());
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
  if (open) await open.close();
}
