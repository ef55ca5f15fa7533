import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { open_library_page, type BrowserPage } from './page.js';

// The library as the web view runs it: PouchDB's IndexedDB adapter in
// headless Chromium.
let browser: BrowserPage;

beforeAll(async () => {
  browser = await open_library_page();
}, 120000);

afterAll(async () => {
  await browser?.close();
});

const song = (id: string, updateTime: number) => ({
  id, uid: '7', fileName: id, songName: id, path: '/', albumName: '未知', albumImg: 'images/default_cover.png',
  artistNames: '未知', size: 1, fileId: id, fileExt: 'mp3', audioFrom: 'ALIYUN_DRIVE', tags: ['aliyun'],
  duration: 0, durationFmt: '00:00', createTime: updateTime, updateTime, hasMetadata: false, playCount: 0, topPick: -1,
});

describe('IndexedDB storage in Chromium', () => {
  it('keeps the library across a reload', async () => {
    const { page } = browser;
    const written = await page.evaluate(async (songs) => {
      const lib = (window as any).library;
      await lib.openDatabase('acct-b');
      const repo = new lib.AudioRepository();
      for (const s of songs) await repo.addAudio(s);
      await new lib.PlayListRepository().addAudios([songs[0]]);
      const names = (await indexedDB.databases()).map((d) => d.name);
      return { adapter: lib.adapter, names, rows: (await repo.queryAudios(1)).map((r: any) => r.id) };
    }, [song('u7:a', 1), song('u7:b', 2)]);
    expect(written.adapter).toBe('indexeddb');
    expect(written.names).toContain('_pouch_corvelin/acct-b/s1.audios');
    expect(written.rows).toEqual(['u7:b', 'u7:a']);

    await page.reload();
    await page.waitForFunction(() => 'library' in window);
    const after = await page.evaluate(async () => {
      const lib = (window as any).library;
      await lib.openDatabase('acct-b');
      return {
        songs: (await new lib.AudioRepository().queryAudios(1)).map((r: any) => r.id),
        queue: (await new lib.PlayListRepository().queryPlaylist()).map((r: any) => r.id),
        one: await new lib.AudioRepository().queryAudioById('u7:a'),
      };
    });
    expect(after.songs).toEqual(['u7:b', 'u7:a']);
    expect(after.queue).toEqual(['u7:a']);
    expect(after.one).toEqual(song('u7:a', 1));
  }, 60000);

  it('a change listener sees writes and deletions; a purge leaves nothing', async () => {
    const seen = await browser.page.evaluate(async (s) => {
      const lib = (window as any).library;
      await lib.openDatabase('acct-c');
      const batches: any[] = [];
      const token = lib.collection('s1.audios').addChangeListener((batch: Map<string, any>) => batches.push([...batch.values()]));
      const repo = new lib.AudioRepository();
      await repo.addAudio(s);
      const until = async (n: number) => { for (let i = 0; i < 200 && batches.flat().length < n; i++) await new Promise((r) => setTimeout(r, 10)); };
      await until(1);
      await repo.removeAudio({ id: s.id });
      await until(2);
      token.remove();
      await repo.addAudio({ ...s, id: 'u7:quiet' });
      await new Promise((r) => setTimeout(r, 200));
      await repo.purgeAll();
      const pouch = lib.collection('s1.audios').pouch;
      const changes = await pouch.changes({ since: 0 });
      return { batches, remaining: changes.results.map((c: any) => c.id), rows: await repo.queryAudios(1) };
    }, song('u7:x', 5));
    const flat = seen.batches.flat();
    expect(flat).toHaveLength(2);
    expect(flat[0]).toMatchObject({ id: 'u7:x', deleted: false });
    expect(flat[0].revision).toMatch(/^1-/);
    expect(flat[1]).toMatchObject({ id: 'u7:x', deleted: true });
    expect(flat[1].revision).toMatch(/^2-/);
    // The tombstone stays (for replication); the purged song is gone.
    expect(seen.remaining).toEqual(['u7:x']);
    expect(seen.rows).toEqual([]);
  }, 60000);

  it('serves the first pages from the persisted list index after a reload, current with every write kind', async () => {
    const { page } = browser;
    await page.evaluate(async (songs) => {
      const lib = (window as any).library;
      await lib.openDatabase('acct-rows');
      const repo = new lib.AudioRepository();
      for (const s of songs) await repo.addAudio(s);
      await repo.removeAudio({ id: 'u7:r3' });
      await lib.collection('s1.audios').purge('u7:r4');
      await repo.audioPlayCountIncrement('u7:r1');
      // A song without a time cannot be ordered by the index; written straight to PouchDB, as
      // replication would, so only the change feed tells the index.
      await lib.collection('s1.albums').pouch.put({ _id: 'u7:al', id: 'u7:al', albumName: 'x' });
      for (const name of ['s1.audios', 's1.albums']) await lib.collection(name).settled();
    }, [1, 2, 3, 4, 5].map((n) => song(`u7:r${n}`, n)));
    await page.reload();
    await page.waitForFunction(() => 'library' in window);
    const pages = await page.evaluate(async () => {
      const lib = (window as any).library;
      await lib.openDatabase('acct-rows');
      const repo = new lib.AudioRepository();
      const first = (await repo.queryAudiosAfter(null)).map((r: any) => r.id);
      const after = (await repo.queryAudiosAfter([5, 'u7:r5'])).map((r: any) => r.id);
      const albums = (await new lib.AlbumRepository().queryAlbumsAfter(null)).map((r: any) => r.id);
      // The whole snapshot agrees.
      const all = (await repo.queryAudiosByKeyword('')).map((r: any) => r.id);
      return { first, after, albums, all };
    });
    expect(pages.first).toEqual(['u7:r1', 'u7:r5', 'u7:r2']);
    expect(pages.after).toEqual(['u7:r2']);
    expect(pages.albums).toEqual(['u7:al']);
    expect(pages.all.sort()).toEqual(['u7:r1', 'u7:r2', 'u7:r5']);
  }, 60000);

  // What a clear leaves in IndexedDB, however the library was opened before it: the open one
  // of this page, or the one a start began opening before it knew it would clear it.
  it.each([['open'], ['being opened early']])('a library cleared while %s is gone whole and made anew, its list index and checkpoints with it', async (how) => {
    const { page } = browser;
    const name = `acct-clear-${how === 'open' ? 1 : 2}`;
    await page.evaluate(
      async ({ name, songs }) => {
        const lib = (window as any).library;
        await lib.openDatabase(name);
        await lib.collection('s1.audios').pouch.bulkDocs(songs.map((s: any) => ({ ...s, _id: s.id })));
        await lib.collection('s1.audios').pouch.put({ _id: '_local/checkpoint', last_seq: 3000 });
        await new lib.PlayListRepository().replacePlaylist(songs.slice(0, 300));
        await lib.collection('s1.audios').settled();
      },
      { name, songs: Array.from({ length: 3000 }, (_, n) => song(`u7:c${n}`, n)) },
    );
    await page.reload();
    await page.waitForFunction(() => 'library' in window);
    const after = await page.evaluate(
      async ({ name, early }) => {
        const lib = (window as any).library;
        if (early) lib.openDatabaseEarly(name);
        else await lib.openDatabase(name);
        await lib.clearDatabase(name);
        if (early) await lib.openDatabase(name);
        const repo = new lib.AudioRepository();
        // The first page comes from the list index, the keyword search from the snapshot.
        const first = await repo.queryAudiosAfter(null);
        const all = await repo.queryAudiosByKeyword('');
        const checkpoint = await lib.collection('s1.audios').pouch.get('_local/checkpoint').catch(() => null);
        return { open: lib.currentDatabase()?.name, first: first.length, all: all.length, queue: (await new lib.PlayListRepository().queryPlaylist()).length, checkpoint };
      },
      { name, early: how !== 'open' },
    );
    expect(after).toEqual({ open: name, first: 0, all: 0, queue: 0, checkpoint: null });
  }, 120000);

  it('pages a list index of thousands and loads its snapshot in parts: every live row once, none deleted', async () => {
    const { page } = browser;
    // Two and a half parts of 1,000 rows in id order, the two rows around the first boundary
    // deleted (their tombstones stay in the store).
    const ids = Array.from({ length: 2500 }, (_, n) => `u7:p${String(n).padStart(4, '0')}`);
    await page.evaluate(async (songs) => {
      const lib = (window as any).library;
      await lib.openDatabase('acct-parts');
      const audios = lib.collection('s1.audios');
      await audios.pouch.bulkDocs(songs.map((s: any) => ({ ...s, _id: s.id })));
      const repo = new lib.AudioRepository();
      for (const id of ['u7:p0999', 'u7:p1000']) await repo.removeAudio({ id });
      await audios.settled();
    }, ids.map((id, n) => song(id, n)));
    await page.reload();
    await page.waitForFunction(() => 'library' in window);
    const found = await page.evaluate(async () => {
      const lib = (window as any).library;
      await lib.openDatabase('acct-parts');
      const repo = new lib.AudioRepository();
      const ids = (rows: any[]) => rows.map((r: any) => r.id);
      // Pages from the list index first, then the snapshot.
      const first = ids(await repo.queryAudiosAfter(null));
      const second = ids(await repo.queryAudiosAfter([2450, 'u7:p2450']));
      const around = ids(await repo.queryAudiosAfter([1020, 'u7:p1020']));
      return { first, second, around, all: ids(await repo.queryAudiosByKeyword('')) };
    });
    const live = ids.filter((id) => id !== 'u7:p0999' && id !== 'u7:p1000');
    const latest = [...live].reverse();
    expect(found.first).toEqual(latest.slice(0, 50));
    expect(found.second).toEqual(latest.slice(50, 100));
    expect(found.around).toEqual(latest.slice(latest.indexOf('u7:p1019'), latest.indexOf('u7:p1019') + 50));
    expect(found.all).toHaveLength(2498);
    expect(new Set(found.all)).toEqual(new Set(live));
  }, 60000);

  it('loads the album and artist snapshots before the songs, and a search then finds what the warm one does', async () => {
    const { page } = browser;
    await page.evaluate(async (songs) => {
      const lib = (window as any).library;
      await lib.openDatabase('acct-order');
      const repo = new lib.AudioRepository();
      for (const s of songs) await repo.addAudio(s);
      await lib.collection('s1.albums').pouch.bulkDocs([1, 2].map((n) => ({ _id: `u7:al${n}`, id: `u7:al${n}`, uid: '7', albumName: `Blue ${n}`, createTime: n, updateTime: n })));
      await lib.collection('s1.artists').pouch.bulkDocs([1, 2].map((n) => ({ _id: `u7:ar${n}`, id: `u7:ar${n}`, uid: '7', artistName: `blue ${n}`, createTime: n, updateTime: n })));
      for (const name of ['s1.audios', 's1.albums', 's1.artists']) await lib.collection(name).settled();
    }, [1, 2, 3, 4, 5, 6].map((n) => ({ ...song(`u7:b${n}`, n % 3), songName: n % 2 ? `Blue ${n}` : `Red ${n}` })));
    await page.reload();
    await page.waitForFunction(() => 'library' in window);
    const result = await page.evaluate(async () => {
      const lib = (window as any).library;
      await lib.openDatabase('acct-order');
      const ids = (rows: any[]) => rows.map((r) => r.id);
      const search = async () => [
        ids(await new lib.AudioRepository().queryAudiosByKeyword('BLUE')),
        ids(await new lib.AlbumRepository().queryAlbumsByKeyword('blue')),
        ids(await new lib.ArtistRepository().queryArtistsByKeyword('blue')),
      ];
      await new lib.AudioRepository().queryAudiosAfter(null);
      // The snapshots' own state, read where the song snapshot is ready.
      const loaded = (name: string) => (lib.collection(name) as any).m_rows !== null;
      let small_first = false;
      const songs = new lib.AudioRepository().queryAudiosByKeyword('x').then(() => {
        small_first = loaded('s1.albums') && loaded('s1.artists');
      });
      const cold = await search();
      await songs;
      const warm = await search();
      return { small_first, cold, warm };
    });
    expect(result.small_first).toBe(true);
    expect(result.cold).toEqual(result.warm);
    expect(result.warm).toEqual([['u7:b5', 'u7:b1', 'u7:b3'], ['u7:al2', 'u7:al1'], ['u7:ar2', 'u7:ar1']]);
  }, 60000);
});

describe('a rewrite of the stored queue on IndexedDB', () => {
  // Two queues of 300 sharing 150 songs: the rewrite's one transaction writes 450 documents
  // (150 updated, 150 created, 150 deleted).
  const queue = (from: number, mark: string) =>
    Array.from({ length: 300 }, (_, i) => ({ ...song(`u7:q${from + i}`, i), songName: `${mark} ${i}`, queuePosition: i }));
  const before = queue(0, 'old');
  const after = queue(150, 'new');
  const entries = (rows: { id: string; songName: string }[]) => rows.map((row) => `${row.id} ${row.songName}`).sort();

  // A fresh page of the same profile, on the library page.
  async function fresh_page(): Promise<Page> {
    const page = await browser.context.newPage();
    await page.goto(browser.url);
    await page.waitForFunction(() => 'library' in window);
    return page;
  }

  async function read_queue(page: Page, database: string): Promise<string[]> {
    const rows = await page.evaluate(async (name) => {
      const lib = (window as any).library;
      await lib.openDatabase(name);
      return new lib.PlayListRepository().queryPlaylist();
    }, database);
    return entries(rows);
  }

  // Opens the database and stores the old queue; the page asks the test to crash it through
  // `__crash()`, as a kill of the web process would.
  async function page_with_old_queue(database: string): Promise<Page> {
    const page = await fresh_page();
    const cdp = await browser.context.newCDPSession(page);
    await page.exposeBinding('__crash', () => void cdp.send('Page.crash').catch(() => {}));
    await page.evaluate(
      async ({ database, before }) => {
        const lib = (window as any).library;
        await lib.openDatabase(database);
        await new lib.PlayListRepository().replacePlaylist(before);
      },
      { database, before },
    );
    return page;
  }

  // Arms the interruption: once the queue's next write transaction over the documents has put
  // `at` of them, it is aborted, or the page has itself crashed and holds its thread until then,
  // so that the transaction cannot commit meanwhile.
  const arm = ({ at, how }: { at: number; how: 'abort' | 'crash' }) => {
    const transaction = IDBDatabase.prototype.transaction;
    IDBDatabase.prototype.transaction = function (this: IDBDatabase, stores: string | string[], mode?: IDBTransactionMode, options?: IDBTransactionOptions) {
      const txn = transaction.call(this, stores, mode, options);
      if (mode !== 'readwrite' || !this.name.endsWith('/s1.playlist') || ![stores].flat().includes('docs')) return txn;
      IDBDatabase.prototype.transaction = transaction;
      const docs = txn.objectStore('docs');
      const put = docs.put;
      let count = 0;
      docs.put = function (this: IDBObjectStore, ...args: Parameters<IDBObjectStore['put']>) {
        const request = put.apply(this, args);
        if (++count === at) {
          if (how === 'abort') {
            txn.abort();
          } else {
            (window as any).__crash();
            for (const until = Date.now() + 20000; Date.now() < until; ) continue;
          }
        }
        return request;
      };
      return txn;
    };
  };

  it.each<[string, number, 'abort' | 'crash']>([
    ['aborted after its first document', 1, 'abort'],
    ['aborted at its last document', 450, 'abort'],
    ['cut by a crash of the page halfway through its documents', 225, 'crash'],
  ])('a rewrite whose transaction is %s leaves the whole old queue', async (_name, at, how) => {
    const database = `acct-queue-${how}-${at}`;
    let page = await page_with_old_queue(database);
    await page.evaluate(arm, { at, how });
    const outcome = page.evaluate(
      async (after) => {
        const lib = (window as any).library;
        const repo = new lib.PlayListRepository();
        const settled = await repo.replacePlaylist(after).then(() => 'resolved', (error: Error) => `rejected: ${error.message}`);
        return { settled, snapshot: (await repo.queryPlaylist()).map((row: any) => `${row.id} ${row.songName}`).sort() as string[] };
      },
      after,
    );
    if (how === 'abort') {
      // The write rejects and the snapshot stays on the old queue.
      expect(await outcome).toEqual({ settled: expect.stringMatching(/^rejected/), snapshot: entries(before) });
      await page.close();
    } else {
      await expect(outcome).rejects.toThrow(/crash/i);
    }
    page = await fresh_page();
    expect(await read_queue(page, database)).toEqual(entries(before));
    await page.close();
  }, 60000);

  it('a crash right after the rewrite has committed leaves the whole new queue', async () => {
    const database = 'acct-queue-committed';
    let page = await page_with_old_queue(database);
    const outcome = page.evaluate(async (after) => {
      await new (window as any).library.PlayListRepository().replacePlaylist(after);
      (window as any).__crash();
      for (const until = Date.now() + 20000; Date.now() < until; ) continue;
    }, after);
    await expect(outcome).rejects.toThrow(/crash/i);
    page = await fresh_page();
    expect(await read_queue(page, database)).toEqual(entries(after));
    await page.close();
  }, 60000);
});
