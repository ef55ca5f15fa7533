// The library in the real program's WebKitGTK page (under Xvfb, through the test hook) with
// 20,000 songs, 2,000 albums and 1,000 artists: reopening the database and showing the first
// page of the song list, later pages, the snapshot and a keyword search. Prints milliseconds;
// asserts nothing. Run: build/tests/corvelin_views_webkit_bench (CORVELIN_TESTABLE set).

#include "../tests/app/program.h"

#include <gtest/gtest.h>

#include <iostream>

namespace corvelin::test {
namespace {

constexpr char const* library = R"(
    const until = async (check) => {
      for (let i = 0; i < 400; i++) { const v = await check(); if (v) return v; await new Promise((r) => setTimeout(r, 50)); }
      throw new Error('timed out');
    };
    const lib = await until(() => window.corvelinLibrary && window.corvelinLibrary.currentDatabase() && window.corvelinLibrary);
)";

TEST(ViewsWebKitBench, LibraryOfTwentyThousandSongs)
{
    Sandbox sandbox;
    auto program = Program::start(sandbox);
    program->wait_for_page("main");
    program->eval("main", std::string(library) + R"(
      const names = ['晴天', '七里香', 'Blue Moon', 'Yesterday', 'Hotel California', '稻香', 'Numb', 'Hello'];
      const songs = [];
      for (let i = 0; i < 20000; i++) {
        const id = `uguest:${(i * 2654435761 >>> 0).toString(16).padStart(8, '0')}${i}`;
        songs.push({ _id: id, id, uid: 'guest', fileName: `f${i}`, songName: `${names[i % names.length]} ${i}`, path: '/music',
          albumId: `al${i % 2000}`, albumName: `Album ${i % 2000}`, albumImg: 'images/default_cover.png',
          artistIds: `ar${i % 1000}`, artistNames: `Artist ${i % 1000}`, size: 4000000 + i, fileId: `f${i}`,
          fileExt: 'mp3', audioFrom: 'ALIYUN_DRIVE', tags: ['aliyun'], duration: 200, durationFmt: '03:20',
          createTime: 1_700_000_000_000 + i, updateTime: 1_700_000_000_000 + i, hasMetadata: true,
          playCount: i % 7, topPick: i % 50 === 0 ? i : -1, indexAlbum: i % 12 });
      }
      const audios = lib.collection('s1.audios').pouch;
      for (let i = 0; i < songs.length; i += 1000) await audios.bulkDocs(songs.slice(i, i + 1000));
      const albums = Array.from({ length: 2000 }, (_, i) => ({ _id: `uguest:al${i}`, id: `uguest:al${i}`, uid: 'guest', albumId: `al${i}`,
        albumName: `Album ${i} ${names[i % names.length]}`, albumImg: 'k', artistName: 'a', artistId: `ar${i % 1000}`,
        albumRelease: '2001', createTime: i, updateTime: i }));
      await lib.collection('s1.albums').pouch.bulkDocs(albums);
      const artists = Array.from({ length: 1000 }, (_, i) => ({ _id: `uguest:ar${i}`, id: `uguest:ar${i}`, uid: 'guest',
        artistId: `ar${i}`, artistName: `Artist ${i} ${names[i % names.length]}`, artistImg: 'k', createTime: i, updateTime: i }));
      await lib.collection('s1.artists').pouch.bulkDocs(artists);
      for (const name of ['s1.audios', 's1.albums', 's1.artists']) await lib.collection(name).settled();
      return true;
    )");
    // A fresh page, as at start-up.
    program->eval("main", "setTimeout(() => location.reload(), 0); return true");
    ::sleep(2);
    program->wait_for_page("main");
    auto timings = program->eval("main", std::string(library) + R"(
      const ms = async (fn) => { const t = performance.now(); await fn(); return Math.round((performance.now() - t) * 10) / 10; };
      const audios = new lib.AudioRepository();
      const cursor = (row) => [row.updateTime, row.id];
      const result = {};
      let first = [];
      result['open + first page of songs'] = await ms(async () => {
        await lib.reopenDatabase('guest');
        first = await audios.queryAudiosAfter(null);
      });
      let second = [];
      result['next page, before the snapshot'] = await ms(async () => { second = await audios.queryAudiosAfter(cursor(first[49])); });
      result['a third page, before the snapshot'] = await ms(() => audios.queryAudiosAfter(cursor(second[49])));
      result['snapshot loaded (from the first page on)'] = await ms(() => audios.queryAudiosByKeyword('zzz'));
      result['a later page (row 10,000), warm'] = await ms(() => audios.queryAudiosAfter([1_700_000_010_000, 'uguest:~']));
      result['another later page, warm'] = await ms(() => audios.queryAudiosAfter([1_700_000_005_000, 'uguest:~']));
      const search = (word) => Promise.all([audios.queryAudiosByKeyword(word), new lib.AlbumRepository().queryAlbumsByKeyword(word),
        new lib.ArtistRepository().queryArtistsByKeyword(word)]);
      result['keyword search, songs + albums + artists (first, right after the song snapshot)'] = await ms(() => search('blue'));
      result['keyword search, songs + albums + artists (warm)'] = await ms(() => search('晴天'));
      result['song search alone (warm)'] = await ms(() => audios.queryAudiosByKeyword('hello'));
      return result;
    )");
    for (auto const& [name, value] : timings.items())
        std::cout << name << ": " << value.dump() << " ms" << std::endl;
}

} // namespace
} // namespace corvelin::test
