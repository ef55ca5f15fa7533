// Writes asked for while one account's library is open, and still waiting for their turn or for
// the storage when another account's library opens: they land in the first or nowhere, never in
// the second. The first library's storage is held until the second is open, as a slow write
// (thousands of queue entries) or a busy storage holds it.
import { beforeEach, describe, expect, it } from 'vitest';
import { MutableDocument } from '../collection.js';
import type { Database } from '../database.js';
import { ALBUMS, ARTISTS, AUDIOS, closeLibrary, configureLibraryStorage, FAVORITES, openDatabase, PLAYLIST, reopenDatabase } from '../library.js';
import { memory_storage } from '../storage_node.js';
import type { FavoriteRecord } from '../records.js';
import { AudioRepository, FavoriteRepository, PlayListRepository } from '../repositories.js';
import { song } from './fixtures.js';

let counter = 0;
let a: string;
let b: string;

const playlist = (id: string, name: string): FavoriteRecord => ({
  id,
  uid: '7',
  favoriteId: id,
  favoriteName: name,
  cover: 'images/default_cover.png',
  order: 1,
  audios: [],
  createTime: 1,
  updateTime: 1,
});

// Each account's library holds the same local song (a local song's id is the same in every
// account), a queue of its own and a playlist.
async function fill(name: string, queue: string[]): Promise<void> {
  await openDatabase(name);
  await new AudioRepository().addAudio(song('local:same', { duration: 0 }));
  await new PlayListRepository().replacePlaylist(queue.map((id) => song(id)));
  await new FavoriteRepository().addFavorite(playlist('u7:list', name));
}

const COLLECTIONS = [AUDIOS, ALBUMS, ARTISTS, FAVORITES, PLAYLIST];

// The whole content of an open library, revisions left out.
async function content(database: Database): Promise<Record<string, unknown[]>> {
  const all: Record<string, unknown[]> = {};
  for (const name of COLLECTIONS) {
    const { rows } = await database.collection(name).pouch.allDocs({ include_docs: true });
    all[name] = rows.map((row) => ({ ...row.doc, _rev: undefined }));
  }
  return all;
}

// Holds every read and write of the library's storage until the returned release is called.
function hold_storage(database: Database): () => void {
  let release!: () => void;
  const held = new Promise<void>((resolve) => (release = resolve));
  for (const name of COLLECTIONS) {
    const pouch = database.collection(name).pouch as unknown as Record<string, (...args: unknown[]) => Promise<unknown>>;
    for (const method of ['get', 'put', 'allDocs', 'bulkDocs']) {
      const original = pouch[method].bind(pouch);
      pouch[method] = async (...args: unknown[]) => {
        await held;
        return original(...args);
      };
    }
  }
  return release;
}

const queue_ids = async () => (await new PlayListRepository().queryPlaylist()).map((entry) => entry.id).sort();
const stored_song = () => new AudioRepository().queryAudioById('local:same');

beforeEach(async () => {
  await closeLibrary();
  configureLibraryStorage(memory_storage);
  a = `switch-a-${process.pid}-${++counter}`;
  b = `switch-b-${process.pid}-${counter}`;
  await fill(b, ['local:b1', 'local:b2']);
  await fill(a, ['local:a1']);
});

describe('a write asked for before the account changes', () => {
  // Each asks for its writes while A's library is open and its storage is held; `after` checks
  // A's library once it is open again.
  it.each<[string, () => Promise<unknown>, () => Promise<void>]>([
    [
      'the queue rewritten, then one song added',
      () => {
        const queue = new PlayListRepository();
        const big = Array.from({ length: 2000 }, (_, i) => song(`local:q${i}`));
        return Promise.all([queue.replacePlaylist(big), queue.replacePlaylist([...big, song('local:last')])]);
      },
      async () => {
        const ids = await queue_ids();
        expect(ids).toHaveLength(2001);
        expect(ids).toContain('local:last');
      },
    ],
    [
      'songs added to the queue',
      () => Promise.all([new PlayListRepository().addAudios([song('local:x')]), new PlayListRepository().addAudios([song('local:y')])]),
      async () => expect(await queue_ids()).toEqual(['local:a1', 'local:x', 'local:y']),
    ],
    ['the queue emptied', () => new PlayListRepository().emptyPlaylist(), async () => expect(await queue_ids()).toEqual([])],
    ['an entry taken out of the queue', () => new PlayListRepository().removeById('local:a1'), async () => expect(await queue_ids()).toEqual([])],
    [
      'a like',
      () => new AudioRepository().modifyTopPick(song('local:same')),
      async () => expect((await stored_song())!.topPick).toBeGreaterThan(0),
    ],
    [
      'a play count',
      () => new AudioRepository().audioPlayCountIncrement('local:same'),
      async () => expect((await stored_song())!.playCount).toBe(1),
    ],
    [
      'a length the engine measured',
      () => new AudioRepository().audioDurationFill('local:same', 215),
      async () => expect((await stored_song())!.duration).toBe(215),
    ],
    [
      'a song edited',
      () => new AudioRepository().updateAudio({ id: 'local:same', songName: '改过' }),
      async () => expect((await stored_song())!.songName).toBe('改过'),
    ],
    ['a song deleted', () => new AudioRepository().removeAudio({ id: 'local:same' }), async () => expect(await stored_song()).toBeNull()],
    [
      'a playlist renamed',
      () => new FavoriteRepository().modifyFavorite({ ...playlist('u7:list', '新名字'), order: 5 }),
      async () => expect((await new FavoriteRepository().queryFavoriteById('u7:list'))!.favoriteName).toBe('新名字'),
    ],
    [
      'playlists reordered',
      () => new FavoriteRepository().batchModifyFavorite([{ id: 'u7:list', order: 9 }]),
      async () => expect((await new FavoriteRepository().queryFavoriteById('u7:list'))!.order).toBe(9),
    ],
  ])('%s: lands in that account library, never in the next one', async (_what, ask, after) => {
    const opened_b = await reopenDatabase(b);
    const b_before = await content(opened_b);
    const opened_a = await reopenDatabase(a);
    const release = hold_storage(opened_a);

    const asked = ask();
    // The next account's library opens while the writes wait.
    const now_b = await reopenDatabase(b);
    release();
    await asked;
    expect(await content(now_b)).toEqual(b_before);

    // A's library, opened again, holds every write.
    await reopenDatabase(a);
    await after();
  }, 30000);

  it('is refused once that library has begun to close, touching it not at all', async () => {
    const opened_a = await reopenDatabase(a);
    const a_before = await content(opened_a);
    const closing = opened_a.close();
    await expect(opened_a.hold(async (db) => db.collection(AUDIOS).save(new MutableDocument('local:late', {})))).rejects.toThrow(/closed/);
    await closing;
    expect(await content(await reopenDatabase(a))).toEqual(a_before);
  });
});
