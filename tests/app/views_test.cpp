// The library views in the real program under Xvfb: covers through the asset protocol, the
// icon font, the song list over the page's own library.

#include "program.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

namespace corvelin::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The page's library and router, as the scripts below use them.
constexpr char const* page_helpers = R"(
    const until = async (check) => {
      for (let i = 0; i < 200; i++) { const v = await check(); if (v) return v; await new Promise((r) => setTimeout(r, 50)); }
      throw new Error('timed out');
    };
    const lib = await until(() => window.corvelinLibrary && window.corvelinLibrary.currentDatabase() && window.corvelinLibrary);
    const router = document.querySelector('#app').__vue_app__.config.globalProperties.$router;
)";

// Each test gets its own Sandbox, and the program is started inside the test body, so nothing is
// shared between tests.
class ViewsTest : public ::testing::Test {
protected:
    Sandbox sandbox;

    void TearDown() override
    {
        // Program output is printed only when the test failed, so passing runs stay quiet.
        if (HasFailure())
            sandbox.print_program_output();
    }

    // A picture of the display for a person to look at, when CORVELIN_SCREENSHOTS names a folder.
    void screenshot(std::string const& name)
    {
        // With the variable unset, the test returns here and runs the same as it would without
        // screenshots.
        auto const* folder = std::getenv("CORVELIN_SCREENSHOTS");
        if (!folder)
            return;
        std::string display;
        // The display is read from the sandbox environment, which is the X display the program
        // draws on; substr(8) drops the 8 characters of "DISPLAY=". With no such entry, display
        // stays empty, ffmpeg gets no usable input, and the expectation below fails.
        for (auto const& entry : sandbox.environment())
            if (entry.starts_with("DISPLAY="))
                display = entry.substr(8);
        // Grabs one 1600x1200 frame; -y overwrites an earlier picture of the same name, and the
        // path is single-quoted so that a folder with spaces still works.
        auto command = "ffmpeg -loglevel error -y -f x11grab -video_size 1600x1200 -i " + display +
                       " -frames:v 1 '" + (fs::path(folder) / (name + ".png")).string() + "'";
        // std::system gives 0 only when the command succeeded; a failed grab marks the test failed
        // but lets the rest of it go on.
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
};

TEST_F(ViewsTest, CoversComeThroughTheAssetProtocolAndTheSongListPages)
{
    auto program = Program::start(sandbox);
    // The page must be up before any script is evaluated in it.
    program->wait_for_page("main");

    // A cover already in the cache: its file below caches/ and its index entry.
    auto cover = sandbox.local_data() / "caches/covers/one.png";
    // copy_file fails if the target already exists, which the fresh sandbox rules out; the folder
    // is created first because copy_file creates no directories.
    fs::create_directories(cover.parent_path());
    // The default cover is used so that the loaded image has a known natural width, checked below
    // as 1080.
    fs::copy_file(fs::path(CORVELIN_SOURCE_DIR) / "frontend/public/assets/images/default_cover.png", cover);

    // The script opens keyval-store, creating the store on first open, and maps 'covers/one.png'
    // to the file's absolute path. It then adds two albums and 60 songs that point at that key.
    // Visiting /artist and then /album makes the album view mount, and until() waits for both
    // tiles' images to load from asset: URLs.
    auto shown = program->eval("main", std::string(page_helpers) + R"(
        await new Promise((resolve, reject) => {
          const open = indexedDB.open('keyval-store');
          open.onupgradeneeded = () => open.result.createObjectStore('keyval');
          open.onsuccess = () => {
            const tx = open.result.transaction('keyval', 'readwrite');
            tx.objectStore('keyval').put(')" +
                                           cover.string() + R"(', 'covers/one.png');
            tx.oncomplete = () => { open.result.close(); resolve(); };
            tx.onerror = () => reject(tx.error);
          };
        });
        const albums = [1, 2].map((n) => ({ id: 'ual' + n, uid: 'guest', albumId: 'al' + n, albumName: 'Album ' + n,
          albumImg: 'covers/one.png', artistName: 'A', artistId: 'ar', albumRelease: '2001', createTime: n, updateTime: n }));
        const repo = new lib.AlbumRepository();
        for (const album of albums) await repo.addAlbum(album);
        const songs = new lib.AudioRepository();
        for (let i = 0; i < 60; i++) {
          await songs.addAudio({ id: 'local:' + i, uid: 'guest', fileName: 'f' + i, songName: '歌曲 ' + i, path: '/m',
            albumName: '未知', albumImg: 'covers/one.png', artistNames: '未知', size: 1, fileId: 'f' + i, fileExt: 'mp3',
            audioFrom: 'LOCAL_FILE_SYSTEM', tags: ['local'], duration: 1, durationFmt: '00:01', createTime: i,
            updateTime: 1000 + i, hasMetadata: false, playCount: 0, topPick: -1 });
        }
        await router.push('/artist');
        await router.push('/album');
        const images = await until(() => {
          const found = [...document.querySelectorAll('[data-role=tile] img')];
          return found.length === 2 && found.every((img) => img.complete && img.naturalWidth > 0 && img.src.startsWith('asset:')) && found;
        });
        await document.fonts.ready;
        const faces = await document.fonts.load('16px MingCute');
        return { sources: images.map((img) => img.src), width: images[0].naturalWidth, fonts: faces.length };
    )");
    auto expected = "asset://localhost/" + std::string("%2F");
    ASSERT_EQ(shown.at("sources").size(), 2u);
    // rfind(expected, 0) == 0 is a starts-with check; only the first source is checked this way,
    // while the script already required every src to start with asset:.
    EXPECT_EQ(shown.at("sources")[0].get<std::string>().rfind(expected, 0), 0u) << shown.dump();
    EXPECT_EQ(shown.at("width"), 1080);
    // At least one loaded MingCute face shows that the icon font reached the page.
    EXPECT_GE(shown.at("fonts").get<int>(), 1);
    screenshot("real-album");

    // The first page of rows reports 50 through aria-setsize. Scrolling to the bottom loads the
    // rest, reaching all 60. Further scrolls make the list show its end text.
    auto rows = program->eval("main", std::string(page_helpers) + R"(
        await router.push('/audio');
        // The rows in view are drawn, each telling the size of the list.
        const listed = () => Number(document.querySelector('[data-role=song-row]')?.getAttribute('aria-setsize'));
        const first = await until(() => listed() === 50 && listed());
        const scroll = document.querySelector('#audio-scroll');
        scroll.scrollTo(0, scroll.scrollHeight);
        const second = await until(() => listed() === 60 && listed());
        scroll.scrollTo(0, scroll.scrollHeight);
        scroll.scrollTo(0, scroll.scrollHeight);
        const end = await until(() => document.body.textContent.includes('No more data :)'));
        return [first, second, end];
    )");
    // 50, then 60 (every song added above), then true once the end text appears.
    EXPECT_EQ(rows, json({50, 60, true}));
    screenshot("real-audio");
}

} // namespace
} // namespace corvelin::test
