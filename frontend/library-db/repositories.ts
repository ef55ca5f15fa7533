// The repositories: every read and write of the library goes through them.
// They keep no state. A read uses the database open when it runs; a write belongs to the
// database open when it is asked for, and lands there or nowhere (writeToOpenDatabase), however
// long it waits for its turn: an account change meanwhile never carries it into the next
// account's library.

import { BatchError, MutableDocument, type Collection } from './collection.js';
import type { HeldDatabase } from './database.js';
import { ALBUMS, ARTISTS, AUDIOS, collection, FAVORITES, PLAYLIST, writeToOpenDatabase, type CollectionName } from './library.js';
import {
  concat,
  contains,
  desc,
  asc,
  eq,
  ge,
  gt,
  like,
  literal,
  lower,
  ne,
  parameter,
  property,
  to_number,
  type Properties,
  type Query,
} from './query.js';
import { formatDuration, has_duration, type AlbumRecord, type ArtistRecord, type AudioRecord, type FavoriteRecord } from './records.js';

export const PAGE_SIZE = 50;
const PURGE_ROUND = 100;
const THREE_DAYS_MS = 3 * 24 * 60 * 60 * 1000;

// Where the id of the signed-in account comes from (the configuration's
// "account"), read at the time of each call.
export interface AccountSource {
  accountId(): string;
}

export interface Clock {
  now(): number;
}

const system_clock: Clock = { now: () => Date.now() };

// The configuration's account, set once by the start-up: repositories are created freely and
// read the account from it at call time unless one is handed to them.
let configured_account: AccountSource | null = null;

export function configureLibraryAccount(source: AccountSource | null): void {
  configured_account = source;
}

function page_params(page: number) {
  if (!Number.isInteger(page) || page < 1) throw new RangeError(`pages are numbered from 1, not ${page}`);
  return { size: PAGE_SIZE, idx: (page - 1) * PAGE_SIZE };
}

const paged = { limit: parameter('size'), offset: parameter('idx') };
// Keyset pages of a list: newest first by `field`, ties by id, after the row given.
const keyset = (field: string) => ({
  orderBy: [desc(property(field)), desc(property('id'))],
  limit: parameter('size'),
  after: parameter('after'),
});

// Where a list's next page starts: the order values (time, id) of the last row shown.
export type ListCursor = [number, string];
export const cursor_of = (field: string, row: Record<string, unknown>): ListCursor => [row[field] as number, row.id as string];
// The user's keyword is matched as typed: "%" and "_" in it are characters like any other.
const field_contains = (field: string, param: string) => contains(lower(property(field)), lower(parameter(param)));

function all_ids(from: CollectionName, limit?: number): Query {
  return { select: 'ids', from, ...(limit !== undefined ? { limit: literal(limit) } : {}) };
}

// The queries, one per list read.
export const QUERIES = {
  audios: { select: 'records', from: AUDIOS, orderBy: [desc(property('updateTime'))], ...paged } as Query,
  audiosByAlbumId: {
    select: 'records',
    from: AUDIOS,
    where: eq(property('albumId'), parameter('albumId')),
    orderBy: [asc(property('indexAlbum'))],
  } as Query,
  audiosByArtistId: {
    select: 'records',
    from: AUDIOS,
    where: like(property('artistIds'), concat(literal('%'), parameter('artistId'), literal('%'))),
    orderBy: [desc(property('updateTime'))],
  } as Query,
  audiosByKeyword: {
    select: 'records',
    from: AUDIOS,
    where: field_contains('songName', 'keyword'),
    orderBy: [desc(property('updateTime'))],
  } as Query,
  topPicks: {
    select: 'records',
    from: AUDIOS,
    where: ne(property('topPick'), literal(-1)),
    orderBy: [desc(property('topPick'))],
  } as Query,
  trending: {
    select: 'records',
    from: AUDIOS,
    where: gt(to_number(property('playCount')), literal(0)),
    orderBy: [desc(to_number(property('playCount'))), desc(to_number(property('updateTime')))],
    limit: literal(100),
  } as Query,
  recentlyAdded: {
    select: 'records',
    from: AUDIOS,
    where: ge(property('createTime'), parameter('timeline')),
    orderBy: [desc(property('createTime'))],
    ...paged,
  } as Query,
  audiosAfter: { select: 'records', from: AUDIOS, ...keyset('updateTime') } as Query,
  recentlyAddedAfter: {
    select: 'records',
    from: AUDIOS,
    where: ge(property('createTime'), parameter('timeline')),
    ...keyset('createTime'),
  } as Query,
  albumsAfter: { select: 'records', from: ALBUMS, ...keyset('updateTime') } as Query,
  artistsAfter: { select: 'records', from: ARTISTS, ...keyset('updateTime') } as Query,
  driveSongIds: {
    select: 'ids',
    from: AUDIOS,
    where: like(property('id'), concat(parameter('idPrefix'), literal('%'))),
  } as Query,
  albums: { select: 'records', from: ALBUMS, orderBy: [desc(property('updateTime'))], ...paged } as Query,
  albumByAlbumId: {
    select: 'records',
    from: ALBUMS,
    where: eq(property('albumId'), parameter('albumId')),
    limit: literal(1),
  } as Query,
  albumsByArtistId: {
    select: 'records',
    from: ALBUMS,
    where: eq(property('artistId'), parameter('artistId')),
    orderBy: [desc(property('updateTime'))],
  } as Query,
  albumsByKeyword: {
    select: 'records',
    from: ALBUMS,
    where: field_contains('albumName', 'keyword'),
    orderBy: [desc(property('updateTime'))],
  } as Query,
  artists: { select: 'records', from: ARTISTS, orderBy: [desc(property('updateTime'))], ...paged } as Query,
  artistByArtistId: {
    select: 'records',
    from: ARTISTS,
    where: eq(property('artistId'), parameter('artistId')),
    limit: literal(1),
  } as Query,
  artistsByKeyword: {
    select: 'records',
    from: ARTISTS,
    where: field_contains('artistName', 'keyword'),
    orderBy: [desc(property('updateTime'))],
  } as Query,
  favorites: { select: 'records', from: FAVORITES, orderBy: [desc(property('order'))] } as Query,
  playlist: { select: 'records', from: PLAYLIST, orderBy: [desc(property('updateTime'))] } as Query,
  playlistIds: { select: 'ids', from: PLAYLIST, orderBy: [desc(property('updateTime'))] } as Query,
};

function run<T>(query: Query, params: Record<string, Properties[string] | undefined> = {}): Promise<T[]> {
  return collection(query.from as CollectionName).execute<T>(query, params);
}

async function read(from: CollectionName, id: string): Promise<MutableDocument | null> {
  return collection(from).getDocument(id);
}

const write = writeToOpenDatabase;

// Runs the steps given to it one after another, in the order they were asked for.
function in_turn(): <T>(step: () => Promise<T>) => Promise<T> {
  let last: Promise<unknown> = Promise.resolve();
  return (step) => {
    const result = last.then(step);
    // eslint-disable-next-line no-restricted-syntax -- the caller gets the error through result
    last = result.catch(() => {});
    return result;
  };
}

// A change of a stored song reads it and writes it back whole, and a save wins over the
// revision it replaces; so changes run one at a time, each reading what the one before wrote
// (a play's count and the length the engine measured come together), and none is lost.
const song_change = in_turn();

// A change of a stored song in the database open when it is asked for, in its turn.
function song_change_in_open_database<T>(change: (songs: Collection) => Promise<T>): Promise<T> {
  return write((db) => song_change(() => change(db.collection(AUDIOS))));
}

function create(from: CollectionName, record: { id: string }): Promise<void> {
  const doc = new MutableDocument(record.id, structuredClone(record) as unknown as Properties);
  return write((db) => db.collection(from).save(doc));
}

async function remove_from(db: HeldDatabase, from: CollectionName, id: string): Promise<void> {
  const doc = await db.collection(from).getDocument(id);
  if (doc) await db.collection(from).deleteDocument(doc);
}

function remove(from: CollectionName, id: string): Promise<void> {
  return write((db) => remove_from(db, from, id));
}

// Purges in rounds of at most 100 ids until the collection is empty, so
// documents that arrive meanwhile (from replication) go too.
async function purge_all(db: HeldDatabase, from: CollectionName): Promise<void> {
  for (;;) {
    const rows = await db.collection(from).execute<{ id: string }>(all_ids(from, PURGE_ROUND));
    if (!rows || rows.length === 0) return;
    await db.collection(from).purgeMultiple(rows.map((row) => row.id));
  }
}

function as_record<T>(doc: MutableDocument | null): T | null {
  return doc ? (doc.properties as unknown as T) : null;
}

export class AudioRepository {
  readonly size = PAGE_SIZE;
  readonly hexChars = '0123456789abcdef';
  private m_account: AccountSource | null;
  private m_clock: Clock;
  private m_random: () => number;

  // `account` (only getOne reads it) defaults to the configuration's; `clock` and `random` are for tests.
  constructor(account: AccountSource | null = null, clock: Clock = system_clock, random: () => number = Math.random) {
    this.m_account = account;
    this.m_clock = clock;
    this.m_random = random;
  }

  async queryAudios(page: number): Promise<AudioRecord[]> {
    return run(QUERIES.audios, page_params(page));
  }

  // The next 50 songs after `after` (null: the first page), latest change first.
  queryAudiosAfter(after: ListCursor | null): Promise<AudioRecord[]> {
    return run(QUERIES.audiosAfter, { size: PAGE_SIZE, after });
  }

  async queryAudioById(id: string): Promise<AudioRecord | null> {
    return as_record(await read(AUDIOS, id));
  }

  addAudio(audio: AudioRecord): Promise<void> {
    return create(AUDIOS, audio);
  }

  // The ids of those given that name a stored song, in one read.
  queryAudiosExisting(ids: string[]): Promise<Set<string>> {
    return collection(AUDIOS).existing(ids);
  }

  // Adds the songs in one write, in their order. A song whose id is stored by then is left as
  // stored; answers the ids of those left so.
  async addNewAudios(audios: AudioRecord[]): Promise<string[]> {
    const docs = audios.map((audio) => new MutableDocument(audio.id, structuredClone(audio) as unknown as Properties));
    try {
      await write((db) => db.collection(AUDIOS).updateMultiple(docs, { bestEffort: true }));
      return [];
    } catch (error) {
      if (error instanceof BatchError) return error.leftOut.map((doc) => doc.id);
      throw error;
    }
  }

  queryAudiosByAlbumId(albumId: string | undefined): Promise<AudioRecord[]> {
    return run(QUERIES.audiosByAlbumId, { albumId });
  }

  queryAudiosByArtistId(artistId: string | undefined): Promise<AudioRecord[]> {
    return run(QUERIES.audiosByArtistId, { artistId });
  }

  removeAudio(audio: Pick<AudioRecord, 'id'>): Promise<void> {
    return remove(AUDIOS, audio.id);
  }

  queryAudiosByKeyword(keyword: string | undefined): Promise<AudioRecord[]> {
    return run(QUERIES.audiosByKeyword, { keyword });
  }

  // Copies every property of the given record onto the stored one;
  // properties it lacks stay as stored.
  updateAudio(audio: Partial<AudioRecord> & { id: string }): Promise<void> {
    const changes = Object.entries(audio)
      .filter(([, value]) => value !== undefined)
      .map(([key, value]) => [key, structuredClone(value) as Properties[string]] as const);
    return song_change_in_open_database(async (songs) => {
      const doc = await songs.getDocument(audio.id);
      if (!doc) return;
      for (const [key, value] of changes) doc.properties[key] = value;
      await songs.save(doc);
    });
  }

  // Toggles the like on the stored value; the caller's copy gets the same
  // new value so that a list can update in place.
  modifyTopPick(audio: AudioRecord): Promise<void> {
    return song_change_in_open_database(async (songs) => {
      const doc = await songs.getDocument(audio.id);
      if (!doc) return;
      const topPick = doc.properties.topPick === -1 ? this.m_clock.now() : -1;
      doc.properties.topPick = topPick;
      audio.topPick = topPick;
      await songs.save(doc);
    });
  }

  queryTopPicks(): Promise<AudioRecord[]> {
    return run(QUERIES.topPicks);
  }

  queryTrending(): Promise<AudioRecord[]> {
    return run(QUERIES.trending);
  }

  async queryRecentlyAdded(page: number): Promise<AudioRecord[]> {
    return run(QUERIES.recentlyAdded, { ...page_params(page), timeline: this.m_clock.now() - THREE_DAYS_MS });
  }

  queryRecentlyAddedAfter(after: ListCursor | null): Promise<AudioRecord[]> {
    return run(QUERIES.recentlyAddedAfter, { size: PAGE_SIZE, after, timeline: this.m_clock.now() - THREE_DAYS_MS });
  }

  audioPlayCountIncrement(id: string): Promise<void> {
    return song_change_in_open_database(async (songs) => {
      const doc = await songs.getDocument(id);
      if (!doc) return;
      // A count stored as text still counts by its numeric value.
      const count = Number(doc.properties.playCount);
      doc.properties.playCount = (Number.isFinite(count) ? count : 0) + 1;
      doc.properties.updateTime = this.m_clock.now();
      await songs.save(doc);
    });
  }

  // Stores a length the engine measured, in whole seconds, on a song stored without one (a
  // duration that is not a positive number); a song that has one keeps it. True when stored.
  audioDurationFill(id: string, seconds: number): Promise<boolean> {
    return song_change_in_open_database(async (songs) => {
      const doc = await songs.getDocument(id);
      if (!doc || !(seconds > 0) || has_duration(doc.properties.duration)) return false;
      doc.properties.duration = Math.floor(seconds);
      doc.properties.durationFmt = formatDuration(seconds);
      await songs.save(doc);
      return true;
    });
  }

  // A random drive song of the signed-in account: uniform over the
  // non-empty first hex digits of the id's MD5, then within the digit.
  async getOne(): Promise<AudioRecord | null> {
    const account = this.m_account ?? configured_account;
    if (!account) throw new Error('getOne needs the account');
    const digits = [...this.hexChars];
    for (let i = digits.length - 1; i > 0; i--) {
      const j = Math.floor(this.m_random() * (i + 1));
      [digits[i], digits[j]] = [digits[j], digits[i]];
    }
    const accountId = account.accountId();
    for (const digit of digits) {
      const rows = await run<{ id: string }>(QUERIES.driveSongIds, { idPrefix: `u${accountId}:${digit}` });
      if (rows.length === 0) continue;
      const pick = rows[Math.min(rows.length - 1, Math.floor(this.m_random() * rows.length))];
      return this.queryAudioById(pick.id);
    }
    return null;
  }

  purgeAll(): Promise<void> {
    return write((db) => purge_all(db, AUDIOS));
  }
}

export class AlbumRepository {
  readonly size = PAGE_SIZE;

  async queryAlbums(page: number): Promise<AlbumRecord[]> {
    return run(QUERIES.albums, page_params(page));
  }

  queryAlbumsAfter(after: ListCursor | null): Promise<AlbumRecord[]> {
    return run(QUERIES.albumsAfter, { size: PAGE_SIZE, after });
  }

  async queryAlbumById(id: string): Promise<AlbumRecord | null> {
    return as_record(await read(ALBUMS, id));
  }

  async queryAlbumByAlbumId(albumId: string | undefined): Promise<AlbumRecord | null> {
    return (await run<AlbumRecord>(QUERIES.albumByAlbumId, { albumId }))[0] ?? null;
  }

  addAlbum(album: AlbumRecord): Promise<void> {
    return create(ALBUMS, album);
  }

  removeAlbum(album: Pick<AlbumRecord, 'id'>): Promise<void> {
    return remove(ALBUMS, album.id);
  }

  queryAlbumsByArtistId(artistId: string | undefined): Promise<AlbumRecord[]> {
    return run(QUERIES.albumsByArtistId, { artistId });
  }

  queryAlbumsByKeyword(keyword: string | undefined): Promise<AlbumRecord[]> {
    return run(QUERIES.albumsByKeyword, { keyword });
  }

  purgeAll(): Promise<void> {
    return write((db) => purge_all(db, ALBUMS));
  }
}

export class ArtistRepository {
  readonly size = PAGE_SIZE;

  async queryArtists(page: number): Promise<ArtistRecord[]> {
    return run(QUERIES.artists, page_params(page));
  }

  queryArtistsAfter(after: ListCursor | null): Promise<ArtistRecord[]> {
    return run(QUERIES.artistsAfter, { size: PAGE_SIZE, after });
  }

  async queryArtistById(id: string): Promise<ArtistRecord | null> {
    return as_record(await read(ARTISTS, id));
  }

  // Returns the artist itself, whatever the name says.
  async queryAlbumByArtistId(artistId: string | undefined): Promise<ArtistRecord | null> {
    return (await run<ArtistRecord>(QUERIES.artistByArtistId, { artistId }))[0] ?? null;
  }

  addArtist(artist: ArtistRecord): Promise<void> {
    return create(ARTISTS, artist);
  }

  removeArtist(artist: Pick<ArtistRecord, 'id'>): Promise<void> {
    return remove(ARTISTS, artist.id);
  }

  queryArtistsByKeyword(keyword: string | undefined): Promise<ArtistRecord[]> {
    return run(QUERIES.artistsByKeyword, { keyword });
  }

  purgeAll(): Promise<void> {
    return write((db) => purge_all(db, ARTISTS));
  }
}

export class FavoriteRepository {
  queryFavorites(): Promise<FavoriteRecord[]> {
    return run(QUERIES.favorites);
  }

  async queryFavoriteById(id: string): Promise<FavoriteRecord | null> {
    return as_record(await read(FAVORITES, id));
  }

  addFavorite(favorite: FavoriteRecord): Promise<void> {
    return create(FAVORITES, favorite);
  }

  modifyFavorite(favorite: FavoriteRecord): Promise<void> {
    const changes = (['audios', 'cover', 'favoriteName', 'order', 'updateTime'] as const).map(
      (key) => [key, structuredClone(favorite[key]) as Properties[string]] as const,
    );
    return write(async (db) => {
      const doc = await db.collection(FAVORITES).getDocument(favorite.id);
      if (!doc) return;
      for (const [key, value] of changes) doc.properties[key] = value;
      await db.collection(FAVORITES).save(doc);
    });
  }

  removeFavorite(favorite: Pick<FavoriteRecord, 'id'>): Promise<void> {
    return remove(FAVORITES, favorite.id);
  }

  // Sets only `order` on every stored playlist of the list.
  batchModifyFavorite(favorites: Pick<FavoriteRecord, 'id' | 'order'>[]): Promise<void> {
    const orders = favorites.map((favorite) => ({ id: favorite.id, order: favorite.order }));
    return write(async (db) => {
      const playlists = db.collection(FAVORITES);
      const docs = await Promise.all(orders.map((favorite) => playlists.getDocument(favorite.id)));
      const existing: MutableDocument[] = [];
      docs.forEach((doc, i) => {
        if (!doc) return;
        doc.properties.order = orders[i].order;
        existing.push(doc);
      });
      await playlists.updateMultiple(existing, { bestEffort: true });
    });
  }

  purgeAll(): Promise<void> {
    return write((db) => purge_all(db, FAVORITES));
  }
}

// Writes of the stored queue run one after another, in the order they were asked for, so that
// overlapping rewrites cannot mix two queues.
const serialized = in_turn();

export class PlayListRepository {
  queryPlaylist(): Promise<AudioRecord[]> {
    return run(QUERIES.playlist);
  }

  removeById(id: string): Promise<void> {
    return write((db) => serialized(() => remove_from(db, PLAYLIST, id)));
  }

  emptyPlaylist(): Promise<void> {
    return write((db) => serialized(() => this.empty_now(db.collection(PLAYLIST))));
  }

  addAudios(audios: AudioRecord[]): Promise<void> {
    const docs = audios.map((audio) => new MutableDocument(audio.id, structuredClone(audio) as unknown as Properties));
    return write((db) => serialized(() => db.collection(PLAYLIST).updateMultiple(docs, { bestEffort: true })));
  }

  // Replaces the stored queue with this one in one storage write: at any moment, a crash
  // included, the stored queue is the whole old one or the whole new one. Of overlapping calls
  // the last one asked for is what stays. A song given twice is stored once, as its first entry.
  // Rejects, the old queue kept, when the storage refuses the write.
  // An entry that leaves stays as a tombstone of one revision (a purge would log itself in the
  // database for good and costs a write of that log), brought back if the song is queued again:
  // at most one per song, whatever the number of rewrites.
  replacePlaylist(audios: AudioRecord[]): Promise<void> {
    // A copy as the queue is now; JSON's own is the quickest for a long queue.
    const copy = JSON.parse(JSON.stringify(audios)) as AudioRecord[];
    const docs = copy.map((audio) => new MutableDocument(audio.id, audio as unknown as Properties));
    return write((db) => serialized(() => db.collection(PLAYLIST).replaceAll(docs)));
  }

  purgeAll(): Promise<void> {
    return write((db) => serialized(() => purge_all(db, PLAYLIST)));
  }

  private async empty_now(queue: Collection): Promise<void> {
    const rows = await queue.execute<{ id: string }>(QUERIES.playlistIds);
    for (const row of rows) await queue.purge(row.id);
  }
}
