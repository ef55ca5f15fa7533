// 清除数据 in the real program's WebKitGTK page (under Xvfb, through the test hook): a guest
// library of 5,000 songs with 500 albums, 300 artists, 40 playlists of 50 songs and a queue of 500,
// cleared as the user clears it (设置, 清除, the confirmation's 清除), timed from the confirmation
// to the message "数据已经清除"; three rounds, each on a library filled again. Then, on the same
// library once more, the purges the clear used to make (every document of the five collections,
// a hundred at a time, the five together), for comparison. Prints milliseconds; asserts nothing.
// Run: build/tests/corvelin_library_clear_bench (CORVELIN_TESTABLE set).

#include "program_bench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

namespace corvelin::test {
namespace {

constexpr char const* helpers = R"(
    const until = async (check) => {
      for (let i = 0; i < 24000; i++) { const v = await check(); if (v) return v; await new Promise((r) => setTimeout(r, 5)); }
      throw new Error('timed out');
    };
    const lib = await until(() => window.corvelinLibrary && window.corvelinLibrary.currentDatabase() && window.corvelinLibrary);
    const song = (i) => ({ id: `local:s${i}`, uid: '-1', fileName: `s${i}.mp3`, songName: `歌曲 ${i}`, path: '/music',
      albumId: `al${i % 500}`, albumName: `专辑 ${i % 500}`, albumImg: 'images/default_cover.png', artistIds: `ar${i % 300}`,
      artistNames: `歌手 ${i % 300}`, size: 4000000 + i, fileId: `s${i}.mp3`, fileExt: 'mp3', audioFrom: 'LOCAL_FILE_SYSTEM',
      tags: ['local'], duration: 200, durationFmt: '03:20', createTime: 1_700_000_000_000 + i, updateTime: 1_700_000_000_000 + i,
      hasMetadata: true, playCount: 0, topPick: -1 });
    const fill = async () => {
      const songs = Array.from({ length: 5000 }, (_, i) => song(i));
      for (let i = 0; i < songs.length; i += 500) await new lib.AudioRepository().addNewAudios(songs.slice(i, i + 500));
      for (let i = 0; i < 500; i++) await new lib.AlbumRepository().addAlbum({ id: `u-1:al${i}`, uid: '-1', albumId: `al${i}`,
        albumName: `专辑 ${i}`, albumImg: 'images/default_cover.png', artistName: `歌手 ${i % 300}`, artistId: `ar${i % 300}`,
        albumRelease: '2020', createTime: 1, updateTime: 1 });
      for (let i = 0; i < 300; i++) await new lib.ArtistRepository().addArtist({ id: `u-1:ar${i}`, uid: '-1', artistId: `ar${i}`,
        artistName: `歌手 ${i}`, artistImg: 'images/default_cover.png', createTime: 1, updateTime: 1 });
      for (let i = 0; i < 40; i++) await new lib.FavoriteRepository().addFavorite({ id: `u-1:f${i}`, uid: '-1', favoriteId: `f${i}`,
        favoriteName: `歌单 ${i}`, cover: 'images/default_cover.png', order: i, audios: songs.slice(i * 50, i * 50 + 50),
        createTime: 1, updateTime: 1 });
      await new lib.PlayListRepository().replacePlaylist(songs.slice(0, 500));
      for (const name of ['s1.audios', 's1.albums', 's1.artists', 's1.favorites', 's1.playlist']) await lib.collection(name).settled();
    };
    const left = async () => (await new lib.AudioRepository().queryAudiosByKeyword('')).length
      + (await new lib.AlbumRepository().queryAlbumsByKeyword('')).length
      + (await new lib.ArtistRepository().queryArtistsByKeyword('')).length
      + (await new lib.FavoriteRepository().queryFavorites()).length
      + (await new lib.PlayListRepository().queryPlaylist()).length;
)";

// Through the settings screen: 清除, then the confirmation's 清除, until the message is shown.
constexpr char const* cleared_by_the_user = R"(
    await fill();
    document.querySelector('.header [data-role=settings]').click();
    const button = await until(() => document.querySelector('[data-role=empty-data]'));
    document.querySelectorAll('.el-message-box, .el-message').forEach((e) => e.setAttribute('data-seen', ''));
    button.click();
    const box = await until(() => document.querySelector('.el-message-box:not([data-seen])'));
    const confirm = await until(() => [...box.querySelectorAll('button')].find((b) => b.textContent.trim() === '清除'));
    const t = performance.now();
    confirm.click();
    await until(() => [...document.querySelectorAll('.el-message:not([data-seen])')].some((m) => m.textContent.includes('数据已经清除')));
    const ms = Math.round(performance.now() - t);
    if ((await left()) !== 0) throw new Error('the library is not empty');
    return ms;
)";

// The purges the clear made before: the repositories' purge loops, the five together.
constexpr char const* purged = R"(
    await fill();
    const t = performance.now();
    await Promise.all([new lib.AudioRepository(), new lib.AlbumRepository(), new lib.ArtistRepository(),
      new lib.FavoriteRepository(), new lib.PlayListRepository()].map((repository) => repository.purgeAll()));
    const ms = Math.round(performance.now() - t);
    if ((await left()) !== 0) throw new Error('the library is not empty');
    return ms;
)";

TEST(LibraryClearBench, ClearingFiveThousandSongsWithTheirAlbumsArtistsAndPlaylists)
{
    Sandbox sandbox;
    auto program = Program::start(sandbox);
    program->wait_for_page("main");
    program->invoke("main", "loading_complete");
    std::cout << "load average at the start: " << load_average() << std::endl;
    std::vector<double> clears;
    for (int round = 0; round < 3; ++round)
        clears.push_back(page_job(*program, std::string(helpers) + cleared_by_the_user).get<double>());
    std::sort(clears.begin(), clears.end());
    std::cout
        << "清除数据, 5,000 songs, 500 albums, 300 artists, 40 playlists, a queue of 500, confirmation to "
           "\"数据已经清除\": "
        << clears[1] << " ms (" << clears.front() << "-" << clears.back() << ")" << std::endl;
    auto const before =
        page_job(*program, std::string(helpers) + purged, std::chrono::minutes(30)).get<double>();
    std::cout << "the same library purged document by document, as the clear did before: " << before << " ms"
              << std::endl;
    std::cout << "load average at the end: " << load_average() << std::endl;
}

} // namespace
} // namespace corvelin::test
