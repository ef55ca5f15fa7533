// A guest's local library in the real program: a folder of generated songs is picked and
// scanned against stand-ins of the metadata services, browsed by album, artist and song,
// played through the engine on the test sound server (the bar's time, the lyric overlay, the
// next song by each play mode), liked, put in a new playlist, found by search, reordered; and
// after a restart the queue, the playing song, the mode and the volume are back.

#include "library_world.h"
#include "session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace corvelin::e2e {
namespace {

std::vector<CatalogueSong> const catalogue = {
    {"Lumen Grey", "Harbour Lights", "Night Ferry", 1, 330},
    {"Lumen Grey", "Tidewater", "Night Ferry", 2, 440},
    {"Ora Vale", "Paper Moon", "Glass Orchard", 1, 550},
    {"Ora Vale", "Slow Comet", "Glass Orchard", 2, 660},
    {"Ketil Rask", "Iron Bridge", "Field Notes", 1, 770},
    {"Ketil Rask", "North Wind", "Field Notes", 2, 880},
};

// Where each song lies below the picked folder: a few formats, one in a sub-folder.
std::map<std::string, std::string> const files = {
    {"Harbour Lights", "Lumen Grey - Harbour Lights.flac"},
    {"Tidewater", "Lumen Grey - Tidewater.mp3"},
    {"Paper Moon", "Ora Vale - Paper Moon.wav"},
    {"Slow Comet", "Ora Vale - Slow Comet.m4a"},
    {"Iron Bridge", "Field Notes/Ketil Rask - Iron Bridge.flac"},
    {"North Wind", "Field Notes/Ketil Rask - North Wind.mp3"},
};

// The lyric beside the first song.
char const* const harbour_lyric = "[ti:Harbour Lights]\n"
                                  "[00:00.50]Lanterns on the water\n"
                                  "[00:03.00]A ferry leaving late\n"
                                  "[00:06.00]Every light a harbour\n";

// A broken lyric beside the second song: one 2 MB line of 200,000 time tags, then 3000
// lines, one a second.
std::string tidewater_lyric()
{
    std::string text;
    for (int i = 0; i < 200000; ++i)
        text += "[00:00.50]";
    text += "Tide refrain\n";
    auto two = [](int n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
    for (int i = 0; i < 3000; ++i)
        text += "[" + two(i / 60) + ":" + two(i % 60) + ".00]tide " + std::to_string(i) + "\n";
    return text;
}

void make_song(std::filesystem::path const& file, CatalogueSong const& song)
{
    std::filesystem::create_directories(file.parent_path());
    // Tagged as a player would want them; the scan reads names from the file name alone.
    auto command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=" + std::to_string(song.frequency) +
        ":sample_rate=44100:duration=" + std::to_string(song.seconds) +
        " -ac 2 -metadata 'title=" + song.title + "' -metadata 'artist=" + song.artist +
        "' -metadata 'album=" + song.album + "' '" + file.string() + "'";
    ASSERT_EQ(testing::run_shell(command), 0) << command;
}

// The two playback stores of the page.
std::string const stores =
    "const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia;"
    "const player = pinia._s.get('playerStore'); const queue = pinia._s.get('playlistStore');";

class LocalLibrary : public ::testing::Test {
protected:
    Session session;
    std::filesystem::path music = session.sandbox().home() / "Music";
    std::unique_ptr<LibraryWorld> world;
    std::unique_ptr<testing::MonitorRecorder> heard;

    void SetUp() override
    {
        for (auto const& song : catalogue)
            ASSERT_NO_FATAL_FAILURE(make_song(music / files.at(song.title), song));
        std::ofstream(music / "Lumen Grey - Harbour Lights.lrc") << harbour_lyric;
        std::ofstream(music / "Lumen Grey - Tidewater.lrc") << tidewater_lyric();
        std::ofstream(music / "notes.txt") << "not a song";
        world = std::make_unique<LibraryWorld>(catalogue, session.sandbox().root() / "pictures");
        // Every address a scan and the covers use is the stand-in's.
        session.set_endpoint("backendBase", world->origin() + "/sonrel");
        session.set_endpoint("chatCompletion", world->origin());
        session.set_endpoint("catalogueRequest", world->origin());
        session.set_endpoint("catalogueLyric", world->origin());
        session.set_endpoint("catalogueWebHost", world->origin().substr(std::string("http://").size()));
    }

    void TearDown() override
    {
        if (HasFailure())
            session.report();
    }

    json state(std::string const& expression) { return session.eval(stores + "return " + expression); }
    bool wait_state(std::string const& predicate, std::chrono::milliseconds wait = 20s)
    {
        return session.wait_page(stores + "return " + predicate, wait);
    }

    // Marks the first element of the selector whose text holds the text, for the pointer.
    std::string mark(std::string const& selector, std::string const& text, std::string const& name)
    {
        auto found = session.eval(
            "const element = [...document.querySelectorAll(" + json(selector).dump() +
            ")].find((e) => e.innerText.includes(" + json(text).dump() +
            ")); if (!element) return false; element.dataset.e2e = " + json(name).dump() + "; return true");
        EXPECT_EQ(found, true) << selector << " holding " << text;
        return "[data-e2e=\"" + name + "\"]";
    }

    void choose_from_song_menu(std::string const& row, std::string const& item)
    {
        session.context_click(row);
        EXPECT_TRUE(test::eventually([&] { return session.choose_menu_item(item); }, 10s)) << item;
    }

    // Goes to a screen by the sidebar's entry.
    void open_from_sidebar(std::string const& label, std::string const& path)
    {
        session.click(mark(".layout-aside .menu-item", label, "menu-" + path.substr(1)));
        ASSERT_TRUE(session.wait_page("return location.pathname === " + json(path).dump())) << path;
    }

    CatalogueSong const& song_named(std::string const& title)
    {
        return *std::find_if(catalogue.begin(), catalogue.end(),
                             [&](auto const& s) { return s.title == title; });
    }

    // The song the bar shows is playing, its time moves, and its tone is what the sink plays
    // (once what was queued before it has drained: the last 600 ms heard hold its pitch alone).
    void expect_heard(std::string const& title)
    {
        ASSERT_TRUE(wait_state("queue.playing.songName === " + json(title).dump() +
                               " && player.status === 'PLAYING' && player.currentTime > 1000"))
            << state("[queue.playing.songName, player.status, player.currentTime]");
        double pitch = 0;
        EXPECT_TRUE(test::eventually(
            [&] {
                auto now = std::chrono::steady_clock::now();
                pitch = heard->frequency_between(now - 600ms, now);
                return std::abs(pitch - song_named(title).frequency) < 12;
            },
            8s))
            << title << " heard at " << pitch << " Hz";
    }

    // Loudness of the last 600 ms heard.
    double loudness()
    {
        auto now = std::chrono::steady_clock::now();
        return heard->rms_between(now - 600ms, now);
    }

    std::string playing() { return state("queue.playing.songName").get<std::string>(); }

    // A screenshot once the screen's entrances and transitions have ended (the spinning ring's
    // endless turn aside).
    void shot(std::string const& name)
    {
        EXPECT_TRUE(
            session.wait_page("return document.getAnimations().every((a) => a.playState !== 'running' || "
                              "a.effect?.getComputedTiming().iterations === Infinity)"))
            << name;
        session.screenshot(name);
    }
};

TEST_F(LocalLibrary, ScanPlayOrganiseAndComeBackAfterARestart)
{
    heard = std::make_unique<testing::MonitorRecorder>(*session.sound(), "sinkA",
                                                       session.sandbox().root() / "heard.raw");
    session.start();
    ASSERT_TRUE(session.wait_window("main", Visibility::Shown));
    ASSERT_TRUE(session.wait_page("return !!document.querySelector('.layout-header [data-role=settings]')"));

    // Settings: the key of the file-name service, then the local folder.
    session.click(".layout-header [data-role=settings]");
    ASSERT_TRUE(session.wait_page("return !!document.querySelector('input[data-role=chat-completion-key]')"));
    ASSERT_TRUE(session.fill("input[data-role=chat-completion-key]", "e2e-model-key"));
    session.press_key("Return");
    ASSERT_TRUE(
        session.wait_page("return document.querySelector('#app').__vue_app__.config.globalProperties.$pinia"
                          "._s.get('config').config['scrape.chatCompletion.key'] === 'e2e-model-key'"));
    world->hold_answers();
    session.click("[data-role=choose-local]");
    ASSERT_TRUE(test::eventually([&] {
        return session.program().request({{"op", "dialogs"}}).at("dialogs").size() == 1;
    }));
    ASSERT_EQ(session.program()
                  .request({{"op", "answer_dialog"}, {"accept", true}, {"path", music.string()}})
                  .value("found", false),
              true);

    // The header's ring runs while the songs wait for their names; its hint counts them.
    ASSERT_TRUE(session.wait_page("return !!document.querySelector('.layout-header [data-role=scan-ring]')"));
    EXPECT_TRUE(session.wait_page("return getComputedStyle(document.querySelector('[data-role=scan-ring]'))"
                                  ".animationName !== 'none'"));
    session.hover("[data-role=scan-ring]");
    auto const hint =
        "return [...document.querySelectorAll('.scan-tooltip')].filter((e) => e.offsetParent !== null || "
        "getComputedStyle(e).display !== 'none').map((e) => e.innerText.trim()).join('|')";
    EXPECT_TRUE(session.wait_page(std::string(hint) + " === '已扫描: 6 待处理: 6 已处理: 0'"))
        << session.eval(hint);
    shot("scanning");
    EXPECT_EQ(session.eval("return document.querySelector('.layout-view').innerText.includes(" +
                           json(music.string()).dump() + ")"),
              true);
    world->release_answers();
    ASSERT_TRUE(session.wait_page("return !!document.querySelector('.layout-header [data-role=scan]') && "
                                  "!document.querySelector('[data-role=scan-ring]')",
                                  60s));
    auto songs =
        session.eval("return (await new window.corvelinLibrary.AudioRepository().queryAudios(1))"
                     ".map((s) => [s.songName, s.albumName, s.artistNames, s.durationFmt, s.hasMetadata])");
    ASSERT_EQ(songs.size(), 6u) << songs;
    for (auto const& song : songs)
        EXPECT_EQ(song.at(4), true) << song;
    EXPECT_TRUE(session.wait_output("本地刮削任务添加完毕"));
    // The scan asked the stand-ins only, with the key the user typed.
    auto requests = world->requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "POST /compatible-mode/v1/chat/completions"), 6);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "POST /sonrel/metadata/fa"), 6);
    EXPECT_EQ(world->chat_authorizations(), std::vector<std::string>(6, "Bearer e2e-model-key"));

    // Albums, artists and songs, each with its covers.
    auto const tiles = "return [...document.querySelectorAll('.layout-view [data-role=tile]')]"
                       ".map((t) => t.innerText.trim()).sort()";
    ASSERT_NO_FATAL_FAILURE(open_from_sidebar("专辑", "/album"));
    EXPECT_TRUE(session.wait_page(std::string(tiles) + ".length === 3")) << session.eval(tiles);
    EXPECT_EQ(session.eval(tiles), json({"Field Notes", "Glass Orchard", "Night Ferry"}));
    auto const covers_loaded =
        "return [...document.querySelectorAll('.layout-view [data-role=tile] img')]"
        ".every((i) => i.complete && i.naturalWidth > 0 && !i.src.includes('default_cover'))";
    EXPECT_TRUE(session.wait_page(covers_loaded));
    shot("albums");
    session.click(mark(".layout-view [data-role=tile]", "Night Ferry", "night-ferry"));
    auto const detail_rows =
        "return [...document.querySelectorAll('.layout-view [data-role=song-row]')]"
        ".map((r) => r.innerText.split('\\n').map((c) => c.trim()).filter(Boolean).join('|'))";
    ASSERT_TRUE(session.wait_page(std::string(detail_rows) + ".length === 2"));
    EXPECT_EQ(session.eval(detail_rows), json({"1|Harbour Lights|Night Ferry|Lumen Grey|00:30",
                                               "2|Tidewater|Night Ferry|Lumen Grey|00:30"}));
    EXPECT_EQ(session.eval("return document.querySelector('[data-role=head-name]').innerText.trim()"),
              "Night Ferry");
    shot("album-detail");

    ASSERT_NO_FATAL_FAILURE(open_from_sidebar("歌手", "/artist"));
    EXPECT_TRUE(session.wait_page(std::string(tiles) + ".length === 3")) << session.eval(tiles);
    EXPECT_EQ(session.eval(tiles), json({"Ketil Rask", "Lumen Grey", "Ora Vale"}));
    EXPECT_TRUE(session.wait_page(covers_loaded));
    shot("artists");

    ASSERT_NO_FATAL_FAILURE(open_from_sidebar("曲库", "/audio"));
    auto const song_rows =
        "return [...document.querySelectorAll('.layout-view [data-role=song-row]')].length";
    ASSERT_TRUE(session.wait_page(std::string(song_rows) + " === 6")) << session.eval(song_rows);
    EXPECT_EQ(session.eval("return [...document.querySelectorAll('.layout-view [data-role=song-row]')]"
                           ".every((r) => r.innerText.includes('本地') && r.innerText.includes('00:30'))"),
              true);
    shot("songs");

    // One song played from the list: its sound, the bar's time, its lyric.
    session.double_click(mark(".layout-view [data-role=song-row]", "Harbour Lights", "harbour"));
    ASSERT_NO_FATAL_FAILURE(expect_heard("Harbour Lights"));
    auto full_loudness = loudness();
    EXPECT_GT(full_loudness, 0.03);
    EXPECT_EQ(session.eval("return document.querySelector('[data-role=song-artist]').innerText.trim()"),
              "Lumen Grey");
    EXPECT_TRUE(session.wait_page(
        "return document.querySelector('[data-role=duration]').innerText.trim() === '0:30' && "
        "document.querySelector('[data-role=current-time]').innerText.trim() !== '0:00'"));
    auto time_shown =
        session.eval("return document.querySelector('[data-role=current-time]').innerText.trim()");
    EXPECT_TRUE(
        session.wait_page("return document.querySelector('[data-role=current-time]').innerText.trim() !== " +
                          time_shown.dump()));
    EXPECT_EQ(
        session.eval("return document.querySelector('[data-role=play-pause] [data-symbol]').dataset.symbol"),
        "pause");
    shot("playing");

    session.click("[data-role=lyric-button]");
    auto const lines =
        "return [...document.querySelectorAll('[data-role=lyric-line]')].map((l) => l.innerText.trim())";
    ASSERT_TRUE(session.wait_page(std::string(lines) + ".length === 3")) << session.eval(lines);
    EXPECT_EQ(session.eval(lines),
              json({"Lanterns on the water", "A ferry leaving late", "Every light a harbour"}));
    // The line of the position is the highlighted one, the later ones in their turn.
    EXPECT_TRUE(
        session.wait_page("return document.querySelector('[data-role=lyric-line].active')?.innerText.trim() "
                          "=== 'A ferry leaving late'",
                          15s));
    EXPECT_TRUE(session.wait_page(
        "return getComputedStyle(document.querySelector('[data-role=lyric]')).opacity === '1' "
        "&& document.getAnimations().length === 0"));
    shot("lyric");
    session.click("[data-role=lyric-close]");
    ASSERT_TRUE(session.wait_page("return !document.querySelector('[data-role=lyric]')"));

    // Three more songs at the end of the queue, from the song menu.
    for (auto const& title : {"Tidewater", "Paper Moon", "Slow Comet"})
        choose_from_song_menu(mark(".layout-view [data-role=song-row]", title, "queue-" + std::string(title)),
                              "addToPlaylist");
    ASSERT_TRUE(wait_state("queue.sequence.map((s) => s.songName).join('|') === "
                           "'Harbour Lights|Tidewater|Paper Moon|Slow Comet'"))
        << state("queue.sequence.map((s) => s.songName)");
    session.click("[data-role=queue-button]");
    EXPECT_TRUE(session.wait_page(
        "return document.querySelector('[data-role=queue-title]').innerText.trim() === '播放列表 4' && "
        "document.querySelector('[data-role=queue-drawer]').getAnimations().length === 0"));
    EXPECT_EQ(session.eval("return document.querySelector('[data-role=queue-row].playing').innerText"
                           ".includes('Harbour Lights')"),
              true);
    shot("queue");
    session.press_key("Escape");
    ASSERT_TRUE(
        session.wait_page("return getComputedStyle(document.querySelector('[data-role=queue-drawer]'))"
                          ".display === 'none'"));

    // Next by each play mode. List loop: the next entry.
    EXPECT_EQ(state("queue.playMode"), "LIST_LOOP");
    session.click("[data-role=next]");
    ASSERT_NO_FATAL_FAILURE(expect_heard("Tidewater"));
    // Its broken lyric: cut to 100 tags on the long line, and only the rows around the
    // current line are drawn.
    session.click("[data-role=lyric-button]");
    EXPECT_TRUE(session.wait_page("return document.querySelector('[data-role=lyric-line].active')"
                                  "?.innerText.trim().startsWith('tide ')"));
    // 50 rows either side of the current one at most: 51 while it is among the first lines.
    EXPECT_TRUE(session.wait_page("const drawn = document.querySelectorAll('[data-role=lyric-line]').length; "
                                  "return drawn >= 51 && drawn <= 101"));
    EXPECT_TRUE(session.wait_output("歌词一行的时间标签过多，只取前 100"));
    shot("lyric-broken");
    session.click("[data-role=lyric-close]");
    ASSERT_TRUE(session.wait_page("return !document.querySelector('[data-role=lyric]')"));
    // Shuffle: another entry of the queue.
    session.click("[data-role=play-mode]");
    ASSERT_TRUE(wait_state("queue.playMode === 'SHUFFLE'"));
    session.click("[data-role=next]");
    ASSERT_TRUE(wait_state("queue.playing.songName !== 'Tidewater'"));
    ASSERT_NO_FATAL_FAILURE(expect_heard(playing()));
    std::set<std::string> queued = {"Harbour Lights", "Paper Moon", "Slow Comet"};
    EXPECT_TRUE(queued.contains(playing())) << playing();
    // Radio picks drive songs only: with a local library, next leaves the song playing.
    session.click("[data-role=play-mode]");
    ASSERT_TRUE(wait_state("queue.playMode === 'RADIO'"));
    auto before_radio = playing();
    session.click("[data-role=next]");
    std::this_thread::sleep_for(1s);
    ASSERT_NO_FATAL_FAILURE(expect_heard(before_radio));
    EXPECT_EQ(state("queue.sequence.length"), 4);
    // Nor has it anything to follow the song's end: the bar shows it stopped.
    ASSERT_TRUE(wait_state("player.buffer > 0.95 && player.duration > 29000"));
    session.click_at("[data-role=track]", 0.95, 0.5);
    ASSERT_TRUE(wait_state("player.status === 'STOP'", 15s)) << state("[player.currentTime, player.status]");
    EXPECT_TRUE(session.wait_page(
        "return document.querySelector('[data-role=play-pause] [data-symbol]').dataset.symbol === 'play'"));
    EXPECT_EQ(state("[queue.playing.songName, queue.sequence.length]"), json({before_radio, 4}));
    shot("radio-ended");
    // Single loop: the button goes on in list order, the end of the song plays it again.
    session.click("[data-role=play-mode]");
    ASSERT_TRUE(wait_state("queue.playMode === 'SINGLE_LOOP'"));
    auto following = state("queue.sequence[(queue.sequenceIndex + 1) % 4].songName").get<std::string>();
    session.click("[data-role=next]");
    ASSERT_NO_FATAL_FAILURE(expect_heard(following));
    ASSERT_TRUE(wait_state("player.buffer > 0.95 && player.duration > 29000"));
    session.click_at("[data-role=track]", 0.95, 0.5);
    ASSERT_TRUE(wait_state("player.currentTime > 28000"));
    ASSERT_TRUE(wait_state("player.currentTime < 5000 && player.status === 'PLAYING'", 15s))
        << state("[player.currentTime, player.status]");
    ASSERT_NO_FATAL_FAILURE(expect_heard(following));
    shot("single-loop");

    // Liked from the bar: the symbol fills, the liked list holds it.
    auto const favourite = playing();
    session.click("[data-role=like]");
    ASSERT_TRUE(wait_state("queue.playing.topPick !== -1"));
    EXPECT_TRUE(
        session.wait_page("return document.querySelector('[data-role=like]').classList.contains('liked')"));
    ASSERT_NO_FATAL_FAILURE(open_from_sidebar("收藏", "/topPick"));
    auto const shown_rows = "return [...document.querySelectorAll('.layout-view [data-role=song-row]')]"
                            ".map((r) => r.innerText.split('\\n')[0].trim())";
    EXPECT_TRUE(session.wait_page(std::string(shown_rows) + ".length === 1 && " +
                                  "document.querySelector('.layout-view "
                                  "[data-role=song-row]').innerText.includes(" +
                                  json(favourite).dump() + ")"))
        << session.eval(shown_rows);
    shot("liked");

    // A new playlist from the sidebar, named with the keyboard.
    session.click("[data-role=add-playlist]");
    ASSERT_TRUE(
        session.wait_page("return document.querySelector('.el-message-box__title')?.innerText.trim() === "
                          "'新建歌单' && !!document.querySelector('.el-message-box__input input')"));
    ASSERT_TRUE(session.fill(".el-message-box__input input", "Evening"));
    shot("new-playlist");
    session.click(".el-message-box__btns .el-button--primary");
    EXPECT_TRUE(session.wait_page("return [...document.querySelectorAll('.el-message')].some((m) => "
                                  "m.innerText.includes('歌单创建成功'))"));
    ASSERT_TRUE(session.wait_page("return !document.querySelector('.el-message-box')", 10s));
    ASSERT_TRUE(session.wait_page("return [...document.querySelectorAll('[data-role=playlist]')].some((p) => "
                                  "p.innerText.trim() === 'Evening')"));
    auto playlist_id =
        session.eval("return (await new window.corvelinLibrary.FavoriteRepository().queryFavorites())[0].id")
            .get<std::string>();
    EXPECT_TRUE(std::regex_match(playlist_id, std::regex("uguest:[0-9a-f]{32}"))) << playlist_id;

    // The liked song and two others into it, from the song list's menu.
    ASSERT_NO_FATAL_FAILURE(open_from_sidebar("曲库", "/audio"));
    ASSERT_TRUE(session.wait_page(std::string(song_rows) + " === 6"));
    for (auto const& title : {favourite, std::string("Iron Bridge"), std::string("North Wind")})
        choose_from_song_menu(mark(".layout-view [data-role=song-row]", title, "add-" + title), playlist_id);

    // Found by search from the header.
    auto keyword = favourite.substr(favourite.find(' ') == std::string::npos ? 0 : favourite.find(' ') + 1);
    ASSERT_TRUE(session.fill(".layout-header [data-role=search]", keyword));
    session.press_key("Return");
    ASSERT_TRUE(session.wait_page("return location.pathname === '/search'"));
    auto const tab_labels =
        "return [...document.querySelectorAll('.el-tabs__item')].map((t) => t.innerText.trim())";
    // The song's title is in no album's or artist's name.
    EXPECT_TRUE(session.wait_page(std::string(tab_labels) + ".join('|') === '歌曲 1|专辑 0|歌手 0'"))
        << session.eval(tab_labels);
    EXPECT_TRUE(
        session.wait_page(std::string(shown_rows) + ".length === 1 && " +
                          "document.querySelector('.layout-view [data-role=song-row]').innerText.includes(" +
                          json(favourite).dump() + ")"))
        << session.eval(shown_rows);
    shot("search");
    // A "%" is a percent sign, not every song.
    ASSERT_TRUE(session.fill(".layout-header [data-role=search]", "%"));
    session.press_key("Return");
    EXPECT_TRUE(session.wait_page(std::string(tab_labels) + ".join('|') === '歌曲 0|专辑 0|歌手 0'"))
        << session.eval(tab_labels);

    // The playlist's page, reordered by dragging its last song to the top.
    session.click(mark("[data-role=playlist]", "Evening", "evening"));
    ASSERT_TRUE(session.wait_page("return location.pathname === '/favorote'"));
    auto const playlist_rows =
        "return [...document.querySelectorAll('.layout-view [data-role=song-row]')]"
        ".map((r) => r.innerText.split('\\n').map((c) => c.trim()).filter(Boolean)[0])";
    auto const stored_order =
        "return (await new window.corvelinLibrary.FavoriteRepository().queryFavoriteById(" +
        json(playlist_id).dump() + ")).audios.map((a) => a.songName)";
    json const added = {favourite, "Iron Bridge", "North Wind"};
    ASSERT_TRUE(session.wait_page(std::string(playlist_rows) + ".length === 3"))
        << session.eval(playlist_rows);
    EXPECT_EQ(session.eval(playlist_rows), added);
    EXPECT_EQ(session.eval("return document.querySelector('[data-role=count]').innerText.trim()"), "数量: 3");
    session.drag(".layout-view [data-role=song-row]:nth-child(3)",
                 ".layout-view [data-role=song-row]:nth-child(1)", 0.25);
    auto const reordered = json("North Wind|" + favourite + "|Iron Bridge").dump();
    EXPECT_TRUE(session.wait_page(std::string(stored_order) + ".join('|') === " + reordered))
        << session.eval(stored_order);
    EXPECT_TRUE(session.wait_page(std::string(playlist_rows) + ".join('|') === " + reordered));
    shot("playlist-reordered");

    // The volume from the bar's slider, about two fifths up.
    session.hover("[data-role=volume]");
    ASSERT_TRUE(session.wait_page("const slider = document.querySelector('[data-role=volume-slider]');"
                                  "return !!slider && slider.offsetParent !== null && "
                                  "slider.getBoundingClientRect().height > 50"));
    session.click_at("[data-role=volume-slider] .el-slider__runway", 0.5, 0.6);
    ASSERT_TRUE(wait_state("player.volume > 20 && player.volume < 60")) << state("player.volume");
    auto volume = state("player.volume").get<int>();
    EXPECT_TRUE(test::eventually([&] {
        std::ifstream in(session.data_folder() / ".config");
        auto config = json::parse(in, nullptr, false);
        return config.is_object() && config.contains("player.volume") &&
               config.at("player.volume") == json{{"volume", volume}, {"isMute", false}};
    }));

    // What must come back.
    auto queue_before = state("queue.sequence.map((s) => s.id)");
    auto playing_before = state("queue.playing.id");
    auto mode_before = state("queue.playMode");
    ASSERT_EQ(mode_before, "SINGLE_LOOP");

    session.restart();
    ASSERT_TRUE(session.wait_window("main", Visibility::Shown));
    ASSERT_TRUE(session.wait_page("return !!document.querySelector('[data-role=player]')"));
    ASSERT_TRUE(wait_state("queue.sequence.length === 4")) << state("queue.sequence.length");
    // The queue comes back in the order it was played in.
    EXPECT_EQ(state("queue.sequence.map((s) => s.id)"), queue_before);
    EXPECT_EQ(state("queue.playing.id"), playing_before);
    EXPECT_EQ(state("queue.playMode"), mode_before);
    EXPECT_EQ(state("player.volume"), volume);
    EXPECT_EQ(state("player.status"), "STOP");
    EXPECT_EQ(session.eval("return document.querySelector('[data-role=play-mode]').dataset.mode"),
              "SINGLE_LOOP");
    EXPECT_TRUE(
        session.wait_page("return document.querySelector('[data-role=song-name]').innerText.includes(" +
                          json(favourite).dump() + ")"));
    EXPECT_TRUE(session.wait_page("return [...document.querySelectorAll('[data-role=playlist]')].some((p) => "
                                  "p.innerText.trim() === 'Evening')"));
    shot("restarted");

    // Play resumes the song at the volume that came back; the playlist keeps its order.
    session.click("[data-role=play-pause]");
    ASSERT_NO_FATAL_FAILURE(expect_heard(favourite));
    EXPECT_NEAR(loudness() / full_loudness, volume / 100.0, 0.1);
    session.click(mark("[data-role=playlist]", "Evening", "evening-again"));
    ASSERT_TRUE(session.wait_page("return location.pathname === '/favorote'"));
    EXPECT_TRUE(session.wait_page(std::string(playlist_rows) + ".join('|') === " + reordered))
        << session.eval(playlist_rows);
}

} // namespace
} // namespace corvelin::e2e
