// A guest connects a WebDAV server (lighttpd on 127.0.0.1, behind Basic authentication),
// picks two folders, scans them, and corrects a song the catalogue matched wrongly with the
// metadata editor. WebDAV songs are listed but never played.

#include "outside_world.h"
#include "session.h"
#include "support/lighttpd_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace corvelin::e2e {
namespace {

// A password no other text of the program contains, so that any trace of it shows.
constexpr char const* user = "listener";
constexpr char const* password = "Dav-pass-7781";
constexpr char const* chat_key = "chat-key-e2e";

using testing::read_file;

std::string picture(std::filesystem::path const& folder, std::string const& colour)
{
    auto file = folder / (colour + ".png");
    EXPECT_EQ(testing::run_shell("ffmpeg -loglevel error -y -f lavfi -i color=c=" + colour +
                                 ":s=64x64 -frames:v 1 '" + file.string() + "'"),
              0);
    return read_file(file);
}

// A script's text as a JavaScript string literal.
std::string quoted(std::string const& text)
{
    return json(text).dump();
}

class Webdav : public ::testing::Test {
protected:
    Session session;
    OutsideWorld world;
    std::unique_ptr<test::LighttpdServer> server;
    std::filesystem::path shared;
    CatalogueSong sunny, cover_version, nocturne;

    void SetUp() override
    {
        // The server's base path is "dav"; one folder has a name outside ASCII, one a space.
        shared = session.sandbox().root() / "webdav";
        auto music = shared / "dav";
        std::filesystem::create_directories(music / "华语");
        std::filesystem::create_directories(music / "Night Drive");
        std::filesystem::rename(testing::make_tone(session.sandbox().root(), "mp3", 3),
                                music / "华语" / "晴天.mp3");
        std::filesystem::rename(testing::make_tone(session.sandbox().root(), "flac", 3, 660),
                                music / "Night Drive" / "夜曲.FLAC");
        std::ofstream(music / "Night Drive" / "notes.txt") << "not a song\n";
        server = test::LighttpdServer::start(shared, user, password);
        ASSERT_TRUE(server);

        auto pictures = session.sandbox().root();
        sunny = {"m1",
                 "晴天",
                 269,
                 3,
                 "2003-07-31",
                 "al1",
                 "叶惠美",
                 {{"s1", "周杰伦"}},
                 "[00:00.00]晴天的第一行\n[00:01.50]晴天的第二行\n",
                 picture(pictures, "blue")};
        cover_version = {"w1",
                         "夜曲",
                         201,
                         7,
                         "2019-01-01",
                         "alw",
                         "翻唱合集",
                         {{"sw", "翻唱歌手"}},
                         "[00:00.00]翻唱的第一行\n[00:01.50]翻唱的第二行\n",
                         picture(pictures, "red")};
        nocturne = {"n1",
                    "夜曲",
                    226,
                    1,
                    "2005-11-01",
                    "al2",
                    "十一月的萧邦",
                    {{"s1", "周杰伦"}},
                    "[00:00.00]夜色里的第一行\n[00:01.50]月光下的第二行\n",
                    picture(pictures, "green")};
        world.parse(
            "晴天",
            {{"songName", "晴天"}, {"artist", nullptr}, {"inferredArtist", "周杰伦"}, {"isInferred", true}});
        world.parse(
            "夜曲",
            {{"songName", "夜曲"}, {"artist", nullptr}, {"inferredArtist", nullptr}, {"isInferred", false}});
        // The scan's search for 夜曲 finds only somebody's cover; the user's own search finds both.
        world.list("晴天 周杰伦", {sunny});
        world.list("夜曲", {cover_version});
        world.list("夜曲 十一月的萧邦", {cover_version, nocturne});

        session.set_endpoint("backendBase", world.origin() + "/sonrel");
        session.set_endpoint("chatCompletion", world.origin());
        session.set_endpoint("catalogueRequest", world.origin());
        session.set_endpoint("catalogueLyric", world.origin());
        session.set_endpoint("catalogueWebHost", world.host());
    }

    void TearDown() override
    {
        if (HasFailure())
            session.report();
    }

    // Marks the first element of `selector` whose text is `text` for a click and answers the
    // selector of the mark; `inner` narrows it to a part of that element.
    std::string find(std::string const& selector, std::string const& text, std::string const& inner = "")
    {
        auto found =
            session.eval("for (const old of document.querySelectorAll('[data-e2e]')) "
                         "old.removeAttribute('data-e2e');"
                         "const element = [...document.querySelectorAll(" +
                         quoted(selector) + ")].find((e) => e.innerText.trim() === " + quoted(text) +
                         ");"
                         "if (!element) return false;"
                         "const target = " +
                         (inner.empty() ? "element" : "element.querySelector(" + quoted(inner) + ")") +
                         "; target.setAttribute('data-e2e', 'target'); return true");
        EXPECT_EQ(found, true) << selector << " " << text;
        return "[data-e2e=target]";
    }

    // A real pointer gesture at an element's centre (xdotool's click words: a double click, a
    // right click), without scrolling the element into view first.
    void pointer(std::string const& selector, std::string const& clicks)
    {
        auto point = session.eval(
            "const box = document.querySelector(" + quoted(selector) +
            ").getBoundingClientRect();"
            "return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)]");
        auto area = session.area_of("main");
        ASSERT_EQ(testing::run_shell("DISPLAY=" + session.sandbox().display() + " xdotool mousemove --sync " +
                                     std::to_string(area.x + point.at(0).get<int>()) + " " +
                                     std::to_string(area.y + point.at(1).get<int>()) + " " + clicks),
                  0);
    }

    void fill(std::string const& selector, std::string const& text)
    {
        EXPECT_TRUE(session.fill(selector, text))
            << "the field " << selector << " never showed what was typed";
    }

    // The stored song, or an empty object.
    json song(std::string const& id)
    {
        return session.eval("return (await new window.corvelinLibrary.AudioRepository().queryAudioById(" +
                            quoted(id) + ")) ?? {}");
    }

    json rows()
    {
        return session.eval(
            "return [...document.querySelectorAll('[data-role=song-row]')]"
            ".map((row) => [row.querySelector('.name'), ...[...row.querySelectorAll('.lib-cell')]"
            ".slice(1, 3)].map((cell) => cell.innerText.trim()))");
    }

    // The lyric overlay is open and has ended its sliding in.
    bool overlay_shown()
    {
        return session.wait_page("const overlay = document.querySelector('[data-role=lyric-overlay]');"
                                 "return !!overlay && overlay.getAnimations().length === 0 && "
                                 "overlay.getBoundingClientRect().top === 0");
    }

    void close_overlay()
    {
        pointer("[data-role=lyric-close]", "click 1");
        ASSERT_TRUE(session.wait_page("return !document.querySelector('[data-role=lyric-overlay]')"));
    }

    std::string const lyric_lines = "return [...document.querySelectorAll('[data-role=lyric-line]')]"
                                    ".map((line) => line.innerText.trim())";
};

TEST_F(Webdav, ConnectPickScanAndTheEditorCorrectsOneSong)
{
    testing::MonitorRecorder heard(*session.sound(), "sinkA", session.sandbox().root() / "heard.raw");
    session.start();
    ASSERT_TRUE(session.wait_window("main", Visibility::Shown));
    ASSERT_TRUE(
        session.wait_page("return !!document.querySelector('.layout .layout-header [data-role=scan]')"));

    // The chat-completion key, entered in the settings screen.
    session.click(".layout-header [data-role=settings]");
    ASSERT_TRUE(session.wait_page("return !!document.querySelector('input[data-role=chat-completion-key]')"));
    ASSERT_TRUE(session.fill("input[data-role=chat-completion-key]", chat_key));
    session.press_key("Return");
    ASSERT_TRUE(session.wait_page(
        "const pinia = document.querySelector('#app').__vue_app__.config.globalProperties"
        ".$pinia; return pinia.state.value.config.config['scrape.chatCompletion.key'] === " +
        quoted(chat_key)));

    // No screen offers WebDAV: its form is opened by its route.
    session.eval(
        "document.querySelector('#app').__vue_app__.config.globalProperties.$router.push('/webDAVAuth');"
        "return true");
    ASSERT_TRUE(session.wait_page("return !!document.querySelector('[data-role=webdav-auth] input')"));
    session.screenshot("webdav-form");

    fill("input[data-role=webdav-addr]", "127.0.0.1");
    session.click(find("[data-role=webdav-protocol] .el-radio", "http"));
    fill("input[data-role=webdav-port]", server->base_url().substr(server->base_url().rfind(':') + 1));
    fill("input[data-role=webdav-username]", user);
    // The base path typed with slashes around it names the same server folder.
    fill("input[data-role=webdav-path]", "/dav/");
    // A wrong password first: the form stays, with its message.
    fill("input[data-role=webdav-password]", "wrong-password");
    session.click("[data-role=webdav-confirm]");
    ASSERT_TRUE(session.wait_page("return [...document.querySelectorAll('.el-message')]"
                                  ".some((m) => m.innerText.includes('连接信息无效'))"));
    session.screenshot("webdav-form-refused");
    EXPECT_EQ(session.eval("return location.pathname"), "/webDAVAuth");

    fill("input[data-role=webdav-password]", password);
    session.click("[data-role=webdav-confirm]");
    ASSERT_TRUE(session.wait_page("return location.pathname === '/webdavDriveFolder'"));
    EXPECT_EQ(session.eval("const pinia = document.querySelector('#app').__vue_app__.config.globalProperties"
                           ".$pinia; return pinia.state.value.config.config["
                           "'audio.source.remoteSource.webdavDrive.auth'].path"),
              "dav");

    // The picker: the folders of the base path, "." for the one shown.
    auto const names =
        "return [...document.querySelectorAll('[data-role=folder-name]')].map((n) => n.innerText)";
    ASSERT_TRUE(session.wait_page(std::string(names) + ".length === 3")) << session.eval(names);

    // Confirmed with nothing ticked: the scan has nothing to do and says so.
    session.click("[data-role=folder-confirm]");
    ASSERT_TRUE(session.wait_page("return location.pathname === '/audio'"));
    EXPECT_TRUE(session.wait_output("未选择任务webdav文件"));
    session.eval("document.querySelector('#app').__vue_app__.config.globalProperties.$router.push("
                 "'/webdavDriveFolder');"
                 "return true");
    ASSERT_TRUE(session.wait_page(std::string(names) + ".length === 3")) << session.eval(names);
    EXPECT_EQ(session.eval(names), json({".", "华语", "Night Drive"}));
    session.screenshot("webdav-picker");

    // Into "Night Drive": its files are not shown; "." chooses it.
    session.click(find("[data-role=folder-name]", "Night Drive"));
    ASSERT_TRUE(session.wait_page(std::string(names) + ".join('|') === '.|..'")) << session.eval(names);
    session.click(find("[data-role=folder-row]", ".", ".el-checkbox"));
    session.screenshot("webdav-picker-night-drive");
    session.click(find("[data-role=crumb]", "home"));
    ASSERT_TRUE(session.wait_page(std::string(names) + ".length === 3"));
    session.click(find("[data-role=folder-row]", "华语", ".el-checkbox"));
    session.screenshot("webdav-picker-chosen");
    session.click("[data-role=folder-confirm]");
    ASSERT_TRUE(session.wait_page("return location.pathname === '/audio'"));

    // The scan: both songs, their ids made of the decoded hrefs, the cover version matched.
    std::string const sunny_id = "uguest:33e1ad4006de29742bd288b3cdc216aa"; // md5("/华语/晴天.mp3")
    std::string const nocturne_id =
        "uguest:f0a6edf3a3c54ee7507bb1be2be75029"; // md5("/Night Drive/夜曲.FLAC")
    ASSERT_TRUE(test::eventually(
        [&] {
            return song(nocturne_id).value("hasMetadata", false) &&
                   song(sunny_id).value("hasMetadata", false);
        },
        40s))
        << song(nocturne_id) << song(sunny_id);
    ASSERT_TRUE(session.wait_page("return !!document.querySelector('.layout-header [data-role=scan]')", 30s));
    auto found = song(nocturne_id);
    EXPECT_EQ(found["fileName"], "夜曲");
    EXPECT_EQ(found["fileExt"], "FLAC");
    EXPECT_EQ(found["path"], "/Night Drive/");
    EXPECT_EQ(found["audioFrom"], "WEBDAV_DRIVE");
    EXPECT_EQ(found["tags"], json({"webdav"}));
    EXPECT_EQ(found["size"], std::filesystem::file_size(shared / "dav" / "Night Drive" / "夜曲.FLAC"));
    EXPECT_EQ(found["albumName"], "翻唱合集");
    EXPECT_EQ(found["artistNames"], "翻唱歌手");
    EXPECT_EQ(song(sunny_id)["path"], "/华语/");
    EXPECT_EQ(song(sunny_id)["albumImg"], "oss/album-al1");
    auto const chats = world.requests("/compatible-mode/v1/chat/completions");
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0].headers.at("authorization"), std::string("Bearer ") + chat_key);
    // The choice is kept (not a credential), and the back end is told of it.
    auto config = json::parse(read_file(session.data_folder() / ".config"));
    json chosen = json::array();
    for (auto const& folder : config.at("audio.source.remoteSource.webdavDrive.selected"))
        chosen.push_back({folder.at("fileId"), folder.at("path")});
    EXPECT_EQ(chosen, json::array({json::array({".", "/Night Drive/"}), json::array({"华语", "/华语/"})}));
    // Each confirmation told the back end its choice, by the folders' names and paths only.
    auto const reported = world.requests("/sonrel/3rd_drive/update_selected");
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(json::parse(reported[0].body), json::parse(R"({"typ3": "WEBDAV_DRIVE", "selected": []})"));
    EXPECT_EQ(json::parse(reported[1].body),
              json::parse(R"({"typ3": "WEBDAV_DRIVE", "selected": [{"fileId": ".", "path": "/Night Drive/"},
                  {"fileId": "华语", "path": "/华语/"}]})"));

    ASSERT_TRUE(session.wait_page("return document.querySelectorAll('[data-role=song-row]').length === 2"));
    EXPECT_EQ(rows(), json({{"晴天", "叶惠美", "周杰伦"}, {"夜曲", "翻唱合集", "翻唱歌手"}}));
    session.screenshot("songs-scanned");

    // Played from the list, a WebDAV song is refused before the engine is asked for anything:
    // the bar shows it, the error dialog says why, the sink stays silent.
    auto const dialogs = [&] { return session.program().request({{"op", "dialogs"}}).at("dialogs"); };
    pointer(find("[data-role=song-row] .name", "夜曲"), "click --repeat 2 --delay 80 1");
    ASSERT_TRUE(test::eventually([&] { return dialogs().size() == 1; })) << dialogs();
    EXPECT_EQ(dialogs()[0].value("message", ""), "桌面端暂不支持WebDAV");
    // The dialog is a window of its own: the whole screen, beside the window's screenshot.
    auto const shown = session.screenshot("play-refused");
    EXPECT_EQ(testing::run_shell("ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -i " +
                                 session.sandbox().display() + " -frames:v 1 '" +
                                 (shown.parent_path() / (shown.stem().string() + "-screen.png")).string() +
                                 "'"),
              0);
    auto const refused_at = std::chrono::steady_clock::now();
    EXPECT_EQ(session.program().request({{"op", "answer_dialog"}, {"accept", true}}).value("found", false),
              true);
    auto const bar = "return [document.querySelector('[data-role=song-name]').innerText.trim(), "
                     "document.querySelector('[data-role=song-artist]').innerText.trim()]";
    EXPECT_EQ(session.eval(bar), json({"夜曲", "翻唱歌手"}));
    EXPECT_EQ(session.program().invoke("main", "status").second.find("PLAYING"), std::string::npos);

    // The lyric overlay of the song in the bar: the matched catalogue song's lyric.
    pointer("[data-role=lyric-button]", "click 1");
    ASSERT_TRUE(overlay_shown());
    ASSERT_TRUE(session.wait_page(std::string(lyric_lines) + ".length === 2")) << session.eval(lyric_lines);
    EXPECT_EQ(session.eval(lyric_lines), json({"翻唱的第一行", "翻唱的第二行"}));
    session.screenshot("lyric-cover-version");
    close_overlay();

    // The editor, from the song's menu.
    pointer(find("[data-role=song-row] .name", "夜曲"), "click 3");
    ASSERT_TRUE(test::eventually([&] {
        return session.program().request({{"op", "choose_menu_item"}, {"id", "edit"}}).value("found", false);
    }));
    ASSERT_TRUE(session.wait_page(
        "return location.pathname === '/editor' && "
        "document.querySelector('[data-role=info-song-name]')?.innerText === '音频名: 夜曲'"));
    EXPECT_EQ(session.eval("return new URLSearchParams(location.search).get('audioId')"), nocturne_id);
    session.screenshot("editor");

    fill("[data-role=editor-keyword]", "夜曲 十一月的萧邦");
    session.press_key("Return");
    auto const results =
        "return [...document.querySelectorAll('[data-role=editor-result]')]"
        ".map((row) => row.innerText.split('\\n').map((cell) => cell.trim()).filter(Boolean))";
    ASSERT_TRUE(session.wait_page(std::string(results) + ".length === 2"))
        << session.eval(results)
        << session.eval("return document.querySelector('[data-role=editor-keyword]').value");
    EXPECT_EQ(session.eval(results),
              json({{"夜曲", "翻唱合集", "翻唱歌手"}, {"夜曲", "十一月的萧邦", "周杰伦"}}));
    // The results show the catalogue's pictures themselves.
    EXPECT_TRUE(session.wait_page("return [...document.querySelectorAll('[data-role=editor-result] img')]"
                                  ".every((img) => img.complete && img.naturalWidth === 64)"));
    session.screenshot("editor-results");
    pointer(find("[data-role=editor-result] .album", "十一月的萧邦"), "click --repeat 2 --delay 80 1");

    // The song takes the chosen match; its album and artist are stored, the picture copied.
    ASSERT_TRUE(test::eventually([&] { return song(nocturne_id).value("albumName", "") == "十一月的萧邦"; }))
        << song(nocturne_id);
    found = song(nocturne_id);
    EXPECT_EQ(found["songName"], "夜曲");
    EXPECT_EQ(found["artistNames"], "周杰伦");
    EXPECT_EQ(found["artistIds"], "sa-s1");
    EXPECT_EQ(found["albumId"], "sm-al2");
    EXPECT_EQ(found["albumImg"], "oss/album-al2");
    EXPECT_EQ(found["songId"], "ss-n1");
    EXPECT_EQ(found["extId"], "n1");
    EXPECT_EQ(found["duration"], 226);
    EXPECT_EQ(found["durationFmt"], "03:46");
    EXPECT_EQ(found["indexAlbum"], 1);
    EXPECT_EQ(world.stored_object("oss/album-al2"), nocturne.picture);
    EXPECT_EQ(session.eval("return (await new window.corvelinLibrary.AlbumRepository().queryAlbumById("
                           "'uguest:sm-al2'))?.albumName ?? null"),
              "十一月的萧邦");
    // The editor's cover is the copy, from the cover cache; the bar follows at once.
    ASSERT_TRUE(
        session.wait_page("return document.querySelector('[data-role=info-song-name]').innerText === "
                          "'音频名: 夜曲' && [...document.querySelectorAll('[data-role=editor-info] img')]"
                          ".some((img) => img.complete && img.naturalWidth === 64)"));
    EXPECT_EQ(session.eval(bar), json({"夜曲", "周杰伦"}));
    session.screenshot("editor-applied");

    // The overlay now shows the chosen song's lyric.
    pointer("[data-role=lyric-button]", "click 1");
    ASSERT_TRUE(overlay_shown());
    ASSERT_TRUE(
        session.wait_page(std::string(lyric_lines) + ".join('|') === '夜色里的第一行|月光下的第二行'"))
        << session.eval(lyric_lines);
    session.screenshot("lyric-corrected");
    close_overlay();

    // The song list and the album grid show the correction.
    session.click(find(".layout-aside .menu-item", "曲库"));
    ASSERT_TRUE(session.wait_page("return location.pathname === '/audio' && "
                                  "document.querySelectorAll('[data-role=song-row]').length === 2"));
    EXPECT_TRUE(test::eventually([&] {
        return rows() == json({{"夜曲", "十一月的萧邦", "周杰伦"}, {"晴天", "叶惠美", "周杰伦"}});
    })) << rows();
    session.screenshot("songs-corrected");
    session.click(find(".layout-aside .menu-item", "专辑"));
    auto const tiles =
        "return [...document.querySelectorAll('[data-role=tile]')].map((t) => t.innerText.trim())";
    ASSERT_TRUE(session.wait_page(std::string(tiles) + ".some((t) => t.includes('十一月的萧邦'))"))
        << session.eval(tiles);
    EXPECT_TRUE(session.wait_page("return [...document.querySelectorAll('[data-role=tile] img')]"
                                  ".filter((img) => img.complete && img.naturalWidth === 64).length >= 3"));
    session.screenshot("albums");

    // Nothing was heard, and the password is in no output and no file of the home folder.
    EXPECT_LT(heard.rms_between(refused_at, std::chrono::steady_clock::now()), 0.001);
    EXPECT_EQ(session.output().find(password), std::string::npos);
    EXPECT_NE(testing::run_shell("grep -rqF -- '" + std::string(password) + "' '" +
                                 session.sandbox().home().string() + "'"),
              0);
}

} // namespace
} // namespace corvelin::e2e
