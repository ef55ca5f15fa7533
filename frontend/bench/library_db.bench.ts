// The library on IndexedDB in Chromium with 20,000 songs, 2,000 albums and
// 1,000 artists: open plus the first page (served by the persisted list
// index), a later page before and after the snapshot, a keyword search,
// "most played" and one write seen by a listener. Prints milliseconds.
import { it } from 'vitest';
import { open_library_page } from '../library-db/__tests__/browser/page.js';

it('library database in Chromium', async () => {
  const browser = await open_library_page();
  try {
    const { page } = browser;
    await page.evaluate(async () => {
      const lib = (window as any).library;
      await lib.openDatabase('bench');
      const names = ['晴天', '七里香', 'Blue Moon', 'Yesterday', 'Hotel California', '稻香', 'Numb', 'Hello'];
      const songs = [];
      for (let i = 0; i < 20000; i++) {
        const id = `u7:${(i * 2654435761 >>> 0).toString(16).padStart(8, '0')}${i}`;
        songs.push({
          _id: id, id, uid: '7', fileName: `f${i}`, songName: `${names[i % names.length]} ${i}`, path: '/music',
          albumId: `al${i % 2000}`, albumName: `Album ${i % 2000}`, albumImg: 'images/default_cover.png',
          artistIds: `ar${i % 1000}`, artistNames: `Artist ${i % 1000}`, size: 4000000 + i, fileId: `f${i}`,
          fileExt: 'mp3', audioFrom: 'ALIYUN_DRIVE', tags: ['aliyun'], duration: 200, durationFmt: '03:20',
          createTime: 1_700_000_000_000 + i, updateTime: 1_700_000_000_000 + i, hasMetadata: true,
          playCount: i % 7, topPick: i % 50 === 0 ? i : -1, indexAlbum: i % 12,
        });
      }
      const audios = lib.collection('s1.audios').pouch;
      for (let i = 0; i < songs.length; i += 1000) await audios.bulkDocs(songs.slice(i, i + 1000));
      const albums = Array.from({ length: 2000 }, (_, i) => ({ _id: `u7:al${i}`, id: `u7:al${i}`, uid: '7', albumId: `al${i}`, albumName: `Album ${i} ${names[i % names.length]}`, albumImg: 'k', artistName: 'a', artistId: `ar${i % 1000}`, albumRelease: '2001', createTime: i, updateTime: i }));
      await lib.collection('s1.albums').pouch.bulkDocs(albums);
      const artists = Array.from({ length: 1000 }, (_, i) => ({ _id: `u7:ar${i}`, id: `u7:ar${i}`, uid: '7', artistId: `ar${i}`, artistName: `Artist ${i} ${names[i % names.length]}`, artistImg: 'k', createTime: i, updateTime: i }));
      await lib.collection('s1.artists').pouch.bulkDocs(artists);
      // The persisted list index follows the change feed; let it catch up before the reload.
      for (const name of ['s1.audios', 's1.albums', 's1.artists']) await lib.collection(name).settled();
    });
    // A fresh page, as at start-up.
    await page.reload();
    await page.waitForFunction(() => 'library' in window);
    const timings = await page.evaluate(async () => {
      const lib = (window as any).library;
      const ms = async (fn: () => Promise<unknown>) => {
        const t = performance.now();
        await fn();
        return Math.round((performance.now() - t) * 10) / 10;
      };
      const audios = new lib.AudioRepository();
      const result: Record<string, number> = {};
      let first: any[] = [];
      result['open + first page of songs'] = await ms(async () => {
        await lib.openDatabase('bench');
        first = await audios.queryAudiosAfter(null);
      });
      const cursor = (row: any) => [row.updateTime, row.id];
      let second: any[] = [];
      result['next page, before the snapshot'] = await ms(async () => {
        second = await audios.queryAudiosAfter(cursor(first[first.length - 1]));
      });
      result['a third page, before the snapshot'] = await ms(() => audios.queryAudiosAfter(cursor(second[second.length - 1])));
      // The snapshot loads by itself a moment after the first page.
      result['snapshot loaded (from the first page on)'] = await ms(async () => {
        await audios.queryAudiosByKeyword('zzz');
      });
      result['a later page (row 10,000), warm'] = await ms(() => audios.queryAudiosAfter([1_700_000_010_000, 'u7:~']));
      result['later page (page 200), warm'] = await ms(() => audios.queryAudios(200));
      result['first page, warm'] = await ms(() => audios.queryAudios(1));
      // The album and artist snapshots load before the song snapshot, so the first search
      // right after it finds them loaded.
      result['keyword search, songs + albums + artists (first, right after the song snapshot)'] = await ms(() =>
        Promise.all([audios.queryAudiosByKeyword('blue'), new lib.AlbumRepository().queryAlbumsByKeyword('blue'), new lib.ArtistRepository().queryArtistsByKeyword('blue')]),
      );
      result['keyword search, songs + albums + artists (warm)'] = await ms(() =>
        Promise.all([audios.queryAudiosByKeyword('晴天'), new lib.AlbumRepository().queryAlbumsByKeyword('晴天'), new lib.ArtistRepository().queryArtistsByKeyword('晴天')]),
      );
      result['most played'] = await ms(() => audios.queryTrending());
      result['one write seen by a listener'] = await ms(async () => {
        const seen = new Promise<void>((resolve) => {
          const token = lib.collection('s1.audios').addChangeListener(() => {
            token.remove();
            resolve();
          });
        });
        await audios.audioPlayCountIncrement('u7:000000000');
        await seen;
      });
      result['first page after that write'] = await ms(() => audios.queryAudios(1));
      return result;
    });
    for (const [name, value] of Object.entries(timings)) console.log(`${name}: ${value} ms`);
  } finally {
    await browser.close();
  }
});
