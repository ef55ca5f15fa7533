import { beforeEach, describe, expect, it } from 'vitest';
import { appBus } from '../app_bus.js';
import { BatchError, MutableDocument } from '../collection.js';
import {
  closeLibrary,
  collection,
  configureLibraryStorage,
  currentDatabase,
  databaseExists,
  deleteDatabase,
  openDatabase,
  openDatabaseEarly,
  reopenDatabase,
} from '../library.js';
import type { Storage } from '../storage.js';
import { memory_storage } from '../storage_node.js';
import type { AlbumRecord, ArtistRecord, AudioRecord, FavoriteRecord } from '../records.js';
import {
  AlbumRepository,
  ArtistRepository,
  AudioRepository,
  configureLibraryAccount,
  FavoriteRepository,
  PlayListRepository,
} from '../repositories.js';
import { fresh_library, ids, song, wait_for } from './fixtures.js';
import memdown from 'memdown';

const NOW = 1_700_000_000_000;
const DAY = 24 * 60 * 60 * 1000;
const clock = { now: () => NOW };
const account = { accountId: () => '7' };

async function add_songs(...songs: AudioRecord[]) {
  const repo = new AudioRepository();
  for (const s of songs) await repo.addAudio(s);
}

beforeEach(async () => {
  await fresh_library();
});

describe('AudioRepository queries', () => {
  // One library for the query table: each row names the songs a query
  // must return, in order.
  const library = [
    song('u7:a1', { songName: 'Alpha', updateTime: 5, albumId: 'al1', indexAlbum: 2, artistIds: '12,40', topPick: 300, playCount: 3, createTime: NOW - 3 * DAY }),
    song('u7:b2', { songName: 'beta ALPHA', updateTime: 9, albumId: 'al1', indexAlbum: 1, artistIds: '123', topPick: -1, playCount: '10' as unknown as number, createTime: NOW - 3 * DAY - 60000 }),
    song('u7:c3', { songName: '100%_pure', updateTime: 7, albumId: 'al2', artistIds: '812', topPick: 100, playCount: 3, createTime: NOW }),
    song('u7:d4', { songName: 'Gamma', updateTime: 1, albumId: undefined, artistIds: '9', topPick: undefined, playCount: 0 }),
    song('u7:e5', { songName: 'delta', updateTime: 3, albumId: 'al1', indexAlbum: undefined, artistIds: undefined, playCount: 'many' as unknown as number }),
  ];

  beforeEach(async () => add_songs(...library));

  const repo = () => new AudioRepository(account, clock);

  it.each<[string, (r: AudioRepository) => Promise<AudioRecord[]>, string[]]>([
    ['queryAudios page 1, newest update first', (r) => r.queryAudios(1), ['u7:b2', 'u7:c3', 'u7:a1', 'u7:e5', 'u7:d4']],
    ['queryAudios past the end', (r) => r.queryAudios(2), []],
    ['by album: track order, a missing track number first', (r) => r.queryAudiosByAlbumId('al1'), ['u7:e5', 'u7:b2', 'u7:a1']],
    ['by album without an album id lists nothing', (r) => r.queryAudiosByAlbumId(undefined), []],
    ['by artist: substring of the joined ids', (r) => r.queryAudiosByArtistId('12'), ['u7:b2', 'u7:c3', 'u7:a1']],
    ['keyword ignores case on both sides', (r) => r.queryAudiosByKeyword('aLpHa'), ['u7:b2', 'u7:a1']],
    ['empty keyword lists everything', (r) => r.queryAudiosByKeyword(''), ['u7:b2', 'u7:c3', 'u7:a1', 'u7:e5', 'u7:d4']],
    ['"%" in a keyword is only a percent sign', (r) => r.queryAudiosByKeyword('%'), ['u7:c3']],
    ['"_" in a keyword is only an underscore', (r) => r.queryAudiosByKeyword('_'), ['u7:c3']],
    ['"%_" in a keyword must occur as typed', (r) => r.queryAudiosByKeyword('0%_P'), ['u7:c3']],
    ['"_" stands for no other character', (r) => r.queryAudiosByKeyword('g_mma'), []],
    ['missing keyword lists nothing', (r) => r.queryAudiosByKeyword(undefined), []],
    ['liked: latest like first, no topPick left out', (r) => r.queryTopPicks(), ['u7:a1', 'u7:c3']],
    ['trending: by numeric count, ties by later update, unplayed and non-numeric left out', (r) => r.queryTrending(), ['u7:b2', 'u7:c3', 'u7:a1']],
    ['recently added: exactly three days ago is in, a minute earlier out', (r) => r.queryRecentlyAdded(1), ['u7:c3', 'u7:a1']],
  ])('%s', async (_name, query, expected) => {
    const rows = await query(repo());
    expect(ids(rows)).toEqual(expected);
    for (const row of rows) expect(Object.keys(row).filter((k) => k.startsWith('_'))).toEqual([]);
  });

  it('queryAudioById returns the record without storage fields, or null', async () => {
    const found = await repo().queryAudioById('u7:a1');
    expect(found).toEqual(library[0]);
    expect(await repo().queryAudioById('nope')).toBeNull();
  });
});

describe('AudioRepository paging and writes', () => {
  it('pages hold 50 rows numbered from 1', async () => {
    const songs = Array.from({ length: 120 }, (_, i) => song(`u7:${String(i).padStart(3, '0')}`, { updateTime: i }));
    await new PlayListRepository().addAudios([]); // no-op batch
    for (const s of songs) await new AudioRepository().addAudio(s);
    const repo = new AudioRepository();
    const pages = [await repo.queryAudios(1), await repo.queryAudios(2), await repo.queryAudios(3), await repo.queryAudios(4)];
    expect(pages.map((p) => p.length)).toEqual([50, 50, 20, 0]);
    expect(pages[0][0].updateTime).toBe(119);
    expect(pages[1][0].updateTime).toBe(69);
    await expect(repo.queryAudios(0)).rejects.toThrow(RangeError);
  });

  it('modifyTopPick toggles on the stored value and tells the caller', async () => {
    await add_songs(song('u7:a', { topPick: -1 }));
    const repo = new AudioRepository(null, clock);
    const stale = song('u7:a', { topPick: 42 });
    await repo.modifyTopPick(stale);
    expect(stale.topPick).toBe(NOW);
    expect((await repo.queryAudioById('u7:a'))!.topPick).toBe(NOW);
    await repo.modifyTopPick(stale);
    expect(stale.topPick).toBe(-1);
    expect((await repo.queryTopPicks()).length).toBe(0);
  });

  it('audioPlayCountIncrement counts text counts by value and moves the song to the top', async () => {
    await add_songs(song('u7:a', { playCount: '4' as unknown as number, updateTime: 1 }), song('u7:b', { updateTime: 2 }));
    const repo = new AudioRepository(null, clock);
    await repo.audioPlayCountIncrement('u7:a');
    const stored = await repo.queryAudioById('u7:a');
    expect(stored).toMatchObject({ playCount: 5, updateTime: NOW });
    expect(ids(await repo.queryAudios(1))).toEqual(['u7:a', 'u7:b']);
  });

  it.each([
    ['none stored (0)', 0, true, 200, '03:20'],
    ['none stored (absent)', undefined, true, 200, '03:20'],
    ['one stored', 215, false, 215, '03:35'],
  ])('audioDurationFill with %s', async (_name, duration, stored, kept, shown) => {
    await add_songs(song('u7:a', { duration: duration as number, durationFmt: duration ? '03:35' : '00:00', updateTime: 1 }));
    const repo = new AudioRepository(null, clock);
    expect(await repo.audioDurationFill('u7:a', 200.9)).toBe(stored);
    expect(await repo.queryAudioById('u7:a')).toMatchObject({ duration: kept, durationFmt: shown, updateTime: 1 });
    expect(await repo.audioDurationFill('none', 200)).toBe(false);
  });

  it('keeps both of two changes of one song asked for at once (a play\'s count and its measured length)', async () => {
    await add_songs(song('u7:a', { duration: 0, durationFmt: '00:00', playCount: 2, topPick: -1, updateTime: 1 }));
    const repo = new AudioRepository(null, clock);
    await Promise.all([
      repo.audioPlayCountIncrement('u7:a'),
      repo.audioDurationFill('u7:a', 200),
      repo.modifyTopPick(song('u7:a')),
      repo.updateAudio({ id: 'u7:a', songName: 'renamed' }),
    ]);
    expect(await repo.queryAudioById('u7:a')).toMatchObject({ playCount: 3, duration: 200, durationFmt: '03:20', topPick: NOW, songName: 'renamed' });
  });

  it('updateAudio copies the given properties and keeps the others', async () => {
    await add_songs(song('u7:a', { songName: 'old', playCount: 3 }));
    const repo = new AudioRepository();
    await repo.updateAudio({ id: 'u7:a', songName: 'new', hasMetadata: true });
    expect(await repo.queryAudioById('u7:a')).toMatchObject({ songName: 'new', hasMetadata: true, playCount: 3 });
  });

  it.each<[string, (id: string, name: string) => Promise<unknown>]>([
    ['by the repository', (id, name) => new AudioRepository().updateAudio({ id, songName: name })],
    [
      'in the database, as replication writes',
      async (id, name) => {
        const pouch = collection('s1.audios').pouch;
        await pouch.put({ ...(await pouch.get(id)), songName: name });
      },
    ],
  ])('a song renamed %s is found by its new name only', async (_how, rename) => {
    await add_songs(song('u7:a', { songName: 'Old Name' }), song('u7:b', { songName: 'Other' }));
    const repo = new AudioRepository();
    expect(ids(await repo.queryAudiosByKeyword('OLD'))).toEqual(['u7:a']);
    await rename('u7:a', 'NEW Name');
    await expect.poll(async () => ids(await repo.queryAudiosByKeyword('new'))).toEqual(['u7:a']);
    expect(ids(await repo.queryAudiosByKeyword('old'))).toEqual([]);
  });

  it.each([
    ['updateAudio', (r: AudioRepository) => r.updateAudio({ id: 'none', songName: 'x' })],
    ['modifyTopPick', (r: AudioRepository) => r.modifyTopPick(song('none'))],
    ['audioPlayCountIncrement', (r: AudioRepository) => r.audioPlayCountIncrement('none')],
    ['removeAudio', (r: AudioRepository) => r.removeAudio({ id: 'none' })],
  ])('%s of a missing song does nothing', async (_name, op) => {
    await op(new AudioRepository(null, clock));
    expect(await new AudioRepository().queryAudios(1)).toEqual([]);
  });

  it('a deletion leaves a tombstone, a purge leaves nothing', async () => {
    await add_songs(song('u7:a'), song('u7:b'));
    await new AudioRepository().removeAudio({ id: 'u7:a' });
    await collection('s1.audios').purge('u7:b');
    const pouch = collection('s1.audios').pouch;
    const changes = await (pouch.changes({ since: 0 }) as unknown as Promise<{ results: { id: string; deleted?: boolean }[] }>);
    expect(changes.results.map((c) => [c.id, c.deleted ?? false])).toEqual([['u7:a', true]]);
    expect(await new AudioRepository().queryAudios(1)).toEqual([]);
  });
});

describe('getOne', () => {
  it.each<[string, string[], string[]]>([
    ['only local songs and other accounts: nothing', ['local:abc', 'u8:abc', 'u77:0ab'], []],
    ['every drive id on one digit: always one of them', ['u7:a1', 'u7:a2', 'local:a3', 'u8:b1'], ['u7:a1', 'u7:a2']],
  ])('%s', async (_name, songIds, allowed) => {
    await add_songs(...songIds.map((id) => song(id)));
    for (const random of [0, 0.5, 0.999999]) {
      const picked = await new AudioRepository(account, clock, () => random).getOne();
      if (allowed.length === 0) expect(picked).toBeNull();
      else expect(allowed).toContain(picked!.id);
    }
  });

  it('reads the configured account at call time when none is handed over', async () => {
    await add_songs(song('u7:a1'), song('u8:b1'));
    let configured = '7';
    configureLibraryAccount({ accountId: () => configured });
    try {
      const repository = new AudioRepository();
      expect((await repository.getOne())!.id).toBe('u7:a1');
      configured = '8';
      expect((await repository.getOne())!.id).toBe('u8:b1');
    } finally {
      configureLibraryAccount(null);
    }
    await expect(new AudioRepository().getOne()).rejects.toThrow(/account/);
  });
});

describe('AlbumRepository and ArtistRepository', () => {
  const album = (id: string, fields: Partial<AlbumRecord>): AlbumRecord => ({
    id: `u7:${id}`, uid: '7', albumId: id, albumName: id, albumImg: 'k', artistName: 'a', artistId: 'ar1', albumRelease: '2001', createTime: 1, updateTime: 1, ...fields,
  });
  const artist = (id: string, fields: Partial<ArtistRecord>): ArtistRecord => ({
    id: `u7:${id}`, uid: '7', artistId: id, artistName: id, artistImg: 'k', createTime: 1, updateTime: 1, ...fields,
  });

  beforeEach(async () => {
    const albums = new AlbumRepository();
    await albums.addAlbum(album('x1', { albumName: 'Blue Moon', updateTime: 3 }));
    await albums.addAlbum(album('x2', { albumName: 'Red', updateTime: 5, artistId: 'ar2' }));
    await albums.addAlbum(album('x3', { albumName: 'moonlight', updateTime: 4 }));
    const artists = new ArtistRepository();
    await artists.addArtist(artist('ar1', { artistName: 'Jay', updateTime: 2 }));
    await artists.addArtist(artist('ar2', { artistName: 'JJ', updateTime: 6 }));
  });

  it.each<[string, () => Promise<{ id: string }[]>, string[]]>([
    ['queryAlbums', () => new AlbumRepository().queryAlbums(1), ['u7:x2', 'u7:x3', 'u7:x1']],
    ['queryAlbumsByArtistId', () => new AlbumRepository().queryAlbumsByArtistId('ar1'), ['u7:x3', 'u7:x1']],
    ['queryAlbumsByKeyword', () => new AlbumRepository().queryAlbumsByKeyword('MOON'), ['u7:x3', 'u7:x1']],
    ['queryArtists', () => new ArtistRepository().queryArtists(1), ['u7:ar2', 'u7:ar1']],
    ['queryArtistsByKeyword', () => new ArtistRepository().queryArtistsByKeyword('j'), ['u7:ar2', 'u7:ar1']],
    ['queryArtistsByKeyword no match', () => new ArtistRepository().queryArtistsByKeyword('zz'), []],
  ])('%s', async (_name, query, expected) => {
    expect(ids(await query())).toEqual(expected);
  });

  it.each([
    ['%', ['u7:x4'], ['u7:ar3']],
    ['_', ['u7:x4'], ['u7:ar3']],
    ['o_n', [], []],
    ['J_', [], ['u7:ar3']],
  ])('the keyword %j matches its own characters: albums %j, artists %j', async (keyword, albums, artists) => {
    await new AlbumRepository().addAlbum(album('x4', { albumName: 'Half_Moon 50%', updateTime: 1 }));
    await new ArtistRepository().addArtist(artist('ar3', { artistName: 'DJ_50%', updateTime: 1 }));
    expect(ids(await new AlbumRepository().queryAlbumsByKeyword(keyword))).toEqual(albums);
    expect(ids(await new ArtistRepository().queryArtistsByKeyword(keyword))).toEqual(artists);
  });

  it('single reads by id and by the shared-metadata id', async () => {
    expect((await new AlbumRepository().queryAlbumByAlbumId('x2'))?.id).toBe('u7:x2');
    expect(await new AlbumRepository().queryAlbumByAlbumId(undefined)).toBeNull();
    expect((await new AlbumRepository().queryAlbumById('u7:x1'))?.albumName).toBe('Blue Moon');
    expect((await new ArtistRepository().queryAlbumByArtistId('ar1'))?.artistName).toBe('Jay');
    expect((await new ArtistRepository().queryArtistById('u7:ar2'))?.artistName).toBe('JJ');
    await new AlbumRepository().removeAlbum({ id: 'u7:x1' });
    await new ArtistRepository().removeArtist({ id: 'u7:ar1' });
    expect(await new AlbumRepository().queryAlbumById('u7:x1')).toBeNull();
    expect(ids(await new ArtistRepository().queryArtists(1))).toEqual(['u7:ar2']);
  });
});

describe('FavoriteRepository', () => {
  const favorite = (id: string, order: number): FavoriteRecord => ({
    id: `u7:${id}`, uid: '7', favoriteId: id, favoriteName: id, cover: 'images/default_cover.png', order, audios: [], createTime: 1, updateTime: 1,
  });

  it('lists by greatest order, modifies the five fields, reorders in a batch that skips missing ones', async () => {
    const repo = new FavoriteRepository();
    await repo.addFavorite(favorite('f1', 1));
    await repo.addFavorite(favorite('f2', 2));
    expect(ids(await repo.queryFavorites())).toEqual(['u7:f2', 'u7:f1']);

    const changed = { ...favorite('f1', 9), favoriteName: 'renamed', uid: 'other', audios: [song('u7:s')] };
    await repo.modifyFavorite(changed);
    const stored = await repo.queryFavoriteById('u7:f1');
    expect(stored).toMatchObject({ favoriteName: 'renamed', order: 9, uid: '7' });
    expect(stored!.audios.map((a) => a.id)).toEqual(['u7:s']);

    await repo.batchModifyFavorite([{ id: 'u7:f1', order: 1 }, { id: 'u7:gone', order: 5 }, { id: 'u7:f2', order: 3 }]);
    expect((await repo.queryFavorites()).map((f) => [f.id, f.order])).toEqual([['u7:f2', 3], ['u7:f1', 1]]);
    await repo.removeFavorite({ id: 'u7:f2' });
    expect(ids(await repo.queryFavorites())).toEqual(['u7:f1']);
  });

  it('a playlist keeps song copies as they were added', async () => {
    await add_songs(song('u7:s', { topPick: -1 }));
    const repo = new FavoriteRepository();
    await repo.addFavorite({ ...favorite('f1', 1), audios: [(await new AudioRepository().queryAudioById('u7:s'))!] });
    await new AudioRepository(null, clock).modifyTopPick(song('u7:s'));
    expect((await repo.queryFavoriteById('u7:f1'))!.audios[0].topPick).toBe(-1);
  });
});

describe('PlayListRepository', () => {
  it('reads the queue by updateTime, greatest first', async () => {
    const repo = new PlayListRepository();
    await repo.addAudios([song('u7:a', { updateTime: 1 }), song('u7:b', { updateTime: 3 }), song('u7:c', { updateTime: 2 })]);
    expect(ids(await repo.queryPlaylist())).toEqual(['u7:b', 'u7:c', 'u7:a']);
    await repo.removeById('u7:c');
    await repo.removeById('none');
    expect(ids(await repo.queryPlaylist())).toEqual(['u7:b', 'u7:a']);
  });

  it('addAudios is best effort: stores the new ones, then fails with the left-out ones', async () => {
    const repo = new PlayListRepository();
    await repo.addAudios([song('u7:a')]);
    const failure = await repo.addAudios([song('u7:a', { songName: 'dup' }), song('u7:b')]).catch((e) => e);
    expect(failure).toBeInstanceOf(BatchError);
    expect((failure as BatchError).leftOut.map((d) => d.id)).toEqual(['u7:a']);
    expect((await repo.queryPlaylist()).map((a) => a.songName).sort()).toEqual(['u7:a', 'u7:b']);
  });

  it('overlapping queue rewrites end with the latest queue, nothing lost or resurrected', async () => {
    const repo = new PlayListRepository();
    await repo.addAudios([song('u7:old')]);
    const first = [song('u7:a'), song('u7:b'), song('u7:c')];
    const second = [song('u7:c'), song('u7:d')];
    // Two persistences started back to back, as the queue drawer does.
    const a = (async () => { await repo.emptyPlaylist(); await repo.addAudios(first); })();
    const b = (async () => { await repo.emptyPlaylist(); await repo.addAudios(second); })();
    await Promise.allSettled([a, b]);
    // Separate empty-then-add pairs can still interleave; the one-step rewrite cannot.
    await Promise.all([repo.replacePlaylist(first), repo.replacePlaylist(second)]);
    expect(ids(await repo.queryPlaylist()).sort()).toEqual(['u7:c', 'u7:d']);
    await expect(Promise.all([repo.replacePlaylist(second), repo.replacePlaylist(first)])).resolves.toBeDefined();
    expect(ids(await repo.queryPlaylist()).sort()).toEqual(['u7:a', 'u7:b', 'u7:c']);
  });
});

describe('a rewrite of the stored queue', () => {
  // Two queues of 300 sharing 150 songs: the rewrite from the first to the second updates
  // those, deletes the 150 that leave and creates 150. Each entry names its queue and place.
  const queue = (from: number, mark: string) =>
    Array.from({ length: 300 }, (_, i) => song(`u7:q${from + i}`, { songName: `${mark} ${i}`, queuePosition: i }));
  const before = queue(0, 'old');
  const after = queue(150, 'new');
  const entries = (rows: AudioRecord[]) => rows.map((row) => `${row.id} ${row.songName}`).sort();
  const pouch = () => collection('s1.playlist').pouch;
  // The revisions storage keeps of an entry, deleted or not.
  const revisions = async (id: string) =>
    ((await pouch().get(id, { revs: true, open_revs: 'all' })) as unknown as { ok: { _revisions: { ids: string[] } } }[])[0].ok._revisions.ids;

  // What a restart reads: the database opened again, its snapshot made from the storage.
  async function read_after_restart(name: string): Promise<string[]> {
    await closeLibrary();
    await openDatabase(name);
    return entries(await new PlayListRepository().queryPlaylist());
  }

  // Makes the next large batch of the queue's store fail, as a full disk would: the adapter's
  // write of the bulk reaches the store as one batch.
  function refuse_next_bulk(): () => void {
    const batch = memdown.prototype._batch;
    const location = pouch().name;
    memdown.prototype._batch = function (this: { location: string }, ops: unknown[], options: unknown, callback: (error?: Error) => void) {
      if (this.location !== location || ops.length < 10) return batch.call(this, ops, options, callback);
      memdown.prototype._batch = batch;
      setImmediate(() => callback(new Error('no space left on device')));
    };
    return () => void (memdown.prototype._batch = batch);
  }

  // A fault the rewrite meets, and what it reads back: the old queue (the rewrite rejects) or the
  // new one (it resolves).
  it.each<[string, 'old' | 'new', () => (() => void) | Promise<() => void>]>([
    ['nothing goes wrong', 'new', () => () => {}],
    ['the stored entries cannot be read after a restart', 'old', async () => {
      const name = currentDatabase()!.name;
      await closeLibrary();
      await openDatabase(name);
      const all_docs = pouch().allDocs;
      pouch().allDocs = () => Promise.reject(new Error('read failed'));
      return () => void (pouch().allDocs = all_docs);
    }],
    ['the storage refuses the bulk write', 'old', refuse_next_bulk],
  ])('when %s, the stored queue read back is the whole %s one', async (_name, outcome, fault) => {
    const name = currentDatabase()!.name;
    const repo = new PlayListRepository();
    await repo.replacePlaylist(before);
    const restore = await fault();
    const settled = await repo.replacePlaylist(after).then(() => 'resolves', () => 'rejects');
    restore();
    expect(settled).toBe(outcome === 'old' ? 'rejects' : 'resolves');
    const wanted = entries(outcome === 'old' ? before : after);
    // The snapshot holds what the storage holds.
    expect(entries(await repo.queryPlaylist())).toEqual(wanted);
    expect(await read_after_restart(name)).toEqual(wanted);
  }, 30000);

  it('applies overlapping rewrites in order: the last one stays whole, a song back in it stays, no history is kept', async () => {
    const name = currentDatabase()!.name;
    const repo = new PlayListRepository();
    await repo.replacePlaylist(before);
    // The third queue brings back songs the second one deleted.
    const third = queue(60, 'third');
    await Promise.all([repo.replacePlaylist(after), repo.replacePlaylist(before.slice(0, 10)), repo.replacePlaylist(third)]);
    expect(entries(await repo.queryPlaylist())).toEqual(entries(third));
    expect(await read_after_restart(name)).toEqual(entries(third));
    // Neither a rewritten entry nor one that left keeps earlier revisions.
    for (const id of ['u7:q160', 'u7:q0', 'u7:q449']) expect(await revisions(id)).toHaveLength(1);
  }, 60000);
});

describe('purgeAll', () => {
  it.each([0, 1, 100, 101, 250])('empties a collection of %i songs in rounds of 100', async (count) => {
    const pouch = collection('s1.audios').pouch;
    await pouch.bulkDocs(Array.from({ length: count }, (_, i) => ({ _id: `u7:${i}`, id: `u7:${i}` })));
    const execute = collection('s1.audios').execute.bind(collection('s1.audios'));
    let rounds = 0;
    collection('s1.audios').execute = (async (...args: Parameters<typeof execute>) => {
      rounds++;
      const rows = await execute(...args);
      expect(rows.length).toBeLessThanOrEqual(100);
      return rows;
    }) as typeof execute;
    await new AudioRepository().purgeAll();
    expect(rounds).toBe(Math.ceil(count / 100) + 1);
    expect((await pouch.allDocs()).rows).toEqual([]);
    const changes = await (pouch.changes({ since: 0 }) as unknown as Promise<{ results: unknown[] }>);
    expect(changes.results).toEqual([]);
  });

  it('purges documents that arrive while it runs', async () => {
    const pouch = collection('s1.audios').pouch;
    await pouch.bulkDocs(Array.from({ length: 150 }, (_, i) => ({ _id: `u7:${i}`, id: `u7:${i}` })));
    const purging = new AudioRepository().purgeAll();
    await pouch.put({ _id: 'u7:late', id: 'u7:late' });
    await purging;
    await new AudioRepository().purgeAll();
    expect((await pouch.allDocs()).rows).toEqual([]);
  });

  it('all five run together', async () => {
    await add_songs(song('u7:a'));
    await new PlayListRepository().addAudios([song('u7:a')]);
    await Promise.all([
      new AudioRepository().purgeAll(),
      new AlbumRepository().purgeAll(),
      new ArtistRepository().purgeAll(),
      new FavoriteRepository().purgeAll(),
      new PlayListRepository().purgeAll(),
    ]);
    expect(await new AudioRepository().queryAudios(1)).toEqual([]);
    expect(await new PlayListRepository().queryPlaylist()).toEqual([]);
  });
});

describe('the library database', () => {
  it('opens all five collections and announces every open on the bus', async () => {
    const seen: string[] = [];
    const handler = () => seen.push(currentDatabase()!.name);
    appBus.on('dbChange', handler);
    try {
      await openDatabase('guest-bus');
      await reopenDatabase('acct-bus');
      for (const name of ['s1.audios', 's1.albums', 's1.artists', 's1.favorites', 's1.playlist'] as const) {
        expect(collection(name).isOpen).toBe(true);
      }
      expect(seen).toEqual(['guest-bus', 'acct-bus']);
    } finally {
      appBus.off('dbChange', handler);
    }
  });

  it('an account database stays across logout and is used again; deletion removes only it', async () => {
    await reopenDatabase('acctA');
    await add_songs(song('u7:a'));
    await reopenDatabase('guestA');
    await add_songs(song('local:g'));
    expect(await new AudioRepository().queryAudios(1)).toHaveLength(1);
    await reopenDatabase('acctA');
    expect(ids(await new AudioRepository().queryAudios(1))).toEqual(['u7:a']);
    await reopenDatabase('guestA');
    await deleteDatabase('acctA');
    expect(await databaseExists('acctA')).toBe(false);
    expect(await databaseExists('guestA')).toBe(true);
    await deleteDatabase('never-made');
    expect(ids(await new AudioRepository().queryAudios(1))).toEqual(['local:g']);
  });

  it('two quick account switches end on the last one asked for, and both callers get it', async () => {
    const [first, second] = await Promise.all([reopenDatabase('switch-1'), reopenDatabase('switch-2')]);
    expect(currentDatabase()!.name).toBe('switch-2');
    expect([first.name, first.isOpen, second]).toEqual(['switch-2', true, currentDatabase()]);
  });

  it('keeps the open database usable while the next one opens, then closes it', async () => {
    await add_songs(song('u7:old'));
    const previous = currentDatabase()!;
    const switching = reopenDatabase('reopen-next');
    // A repository call made meanwhile still works on the database open until now.
    expect(ids(await new AudioRepository().queryAudios(1))).toEqual(['u7:old']);
    await switching;
    expect(currentDatabase()!.name).toBe('reopen-next');
    await wait_for(() => !previous.isOpen);
    // Asked for the database already open: it stays open, and "dbChange" still follows.
    const seen: string[] = [];
    const handler = () => seen.push(currentDatabase()!.name);
    appBus.on('dbChange', handler);
    try {
      const again = await reopenDatabase('reopen-next');
      expect([again, again.isOpen, seen]).toEqual([currentDatabase(), true, ['reopen-next']]);
    } finally {
      appBus.off('dbChange', handler);
    }
  });

  describe('an open begun before the start-up names its database', () => {
    // The memory storage, counting the databases it is asked to open by name.
    function counting_storage(failing: string | null = null): { storage: Storage; opened: string[] } {
      const opened: string[] = [];
      const storage: Storage = {
        ...memory_storage,
        open: (name) => {
          opened.push(name.split('/')[1]);
          if (name.split('/')[1] === failing) return { info: () => Promise.reject(new Error('storage refused')), close: async () => {} } as never;
          return memory_storage.open(name);
        },
      };
      return { storage, opened };
    }

    async function early_then_open(guessed: string, asked: string, failing: string | null = null) {
      await closeLibrary();
      const { storage, opened } = counting_storage(failing);
      configureLibraryStorage(storage);
      openDatabaseEarly(guessed);
      try {
        const database = await openDatabase(asked);
        return { name: database.name, current: currentDatabase() === database, opened: [...new Set(opened)], count: opened.length };
      } finally {
        configureLibraryStorage(memory_storage);
      }
    }

    it.each([
      ['the guessed one is taken over, not opened again', 'early-same', 'early-same', ['early-same'], 5],
      ['another one is opened, the guess is closed', 'early-guess', 'early-asked', ['early-guess', 'early-asked'], 10],
    ])('%s', async (_case, guessed, asked, opened, count) => {
      const seen: string[] = [];
      const handler = () => seen.push(currentDatabase()!.name);
      appBus.on('dbChange', handler);
      try {
        expect(await early_then_open(guessed, asked)).toEqual({ name: asked, current: true, opened, count });
        // Only the open the start-up asked for is announced.
        expect(seen).toEqual([asked]);
      } finally {
        appBus.off('dbChange', handler);
      }
    });

    it('its failure is the start-up open\'s failure, and nothing is left current', async () => {
      await expect(early_then_open('early-broken', 'early-broken', 'early-broken')).rejects.toThrow('storage refused');
      expect(currentDatabase()).toBeNull();
    });

    it('is not begun once a database is open', async () => {
      const { storage, opened } = counting_storage();
      configureLibraryStorage(storage);
      try {
        openDatabaseEarly('early-late');
        expect(opened).toEqual([]);
      } finally {
        configureLibraryStorage(memory_storage);
      }
    });
  });

  it('refuses a record copied with its storage fields', async () => {
    const stored = await collection('s1.audios').pouch.put({ _id: 'u7:x', id: 'u7:x' });
    const copy = new MutableDocument('u7:x', { id: 'u7:x', _rev: stored.rev! });
    await expect(collection('s1.playlist').save(copy)).rejects.toThrow(/reserved/);
  });
});

describe('change listeners', () => {
  it('deliver batches of {id, revision, deleted} until removed', async () => {
    const batches: [string, string, boolean][][] = [];
    const token = collection('s1.audios').addChangeListener((batch) =>
      batches.push([...batch.values()].map((c) => [c.id, c.revision.split('-')[0], c.deleted])),
    );
    const repo = new AudioRepository();
    await Promise.all([repo.addAudio(song('u7:a')), repo.addAudio(song('u7:b'))]);
    await wait_for(() => batches.flat().length >= 2);
    await repo.removeAudio({ id: 'u7:a' });
    await wait_for(() => batches.flat().length >= 3);
    token.remove();
    await repo.addAudio(song('u7:c'));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(batches.flat().sort()).toEqual([['u7:a', '1', false], ['u7:a', '2', true], ['u7:b', '1', false]]);
  });
});
