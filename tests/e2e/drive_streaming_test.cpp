// A guest links Aliyun Drive through the screens (settings, the authorisation page in the
// browser, the link back through a second start, the roots page and the folder picker), scans
// a folder of generated songs and plays them from the song list while they download: the
// cache, the pre-cache of the next song, and a drive that stalls or refuses mid-way.

#include "aliyun_standin.h"
#include "session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace corvelin::e2e {
namespace {

constexpr std::uint64_t start_threshold = 1'048'576;
constexpr char const* access_token = "AT-e2e-7f3a";

// Whether the sink hears the song from 300 ms after `since` on, over half a second at least. Waits
// for it: on a loaded machine the first samples may come late.
bool heard_from(testing::MonitorRecorder& heard, std::chrono::steady_clock::time_point since)
{
    return test::eventually(
        [&] {
            auto now = std::chrono::steady_clock::now();
            return now >= since + 800ms && heard.rms_between(since + 300ms, now) > 0.03;
        },
        20s);
}

class DriveStreaming : public ::testing::Test {
protected:
    Session session;
    AliyunStandIn drive;
    std::filesystem::path opened =
        test::record_default_browser(session.sandbox().home(), session.sandbox().root() / "opened.txt");
    std::filesystem::path made = session.sandbox().root() / "made";

    void SetUp() override
    {
        session.set_endpoint("backendBase", drive.url("/sonrel"));
        session.set_endpoint("aliyunApi", drive.url());
        session.set_endpoint("aliyunOAuth", drive.url("/web"));
        std::filesystem::create_directories(made);
        drive.add_folder("bak", "root", "music", "Music");
    }

    void TearDown() override
    {
        if (HasFailure())
            session.report();
    }

    // A generated song in the drive's Music folder.
    void add_song(std::string const& id, std::string const& name, double seconds, int frequency,
                  testing::Route route = {})
    {
        auto tone = testing::make_tone(made, "wav", seconds, frequency);
        drive.add_file("bak", "music", id, name + ".wav", tone, std::move(route));
    }

    std::filesystem::path cache_of(std::string const& id) const
    {
        return session.data_folder() / "caches" / "audios" / id;
    }

    json page(std::string const& script) { return session.eval(std::string(test::page_stores) + script); }

    // Waits for a page script that may read the stores to be true.
    bool wait_stores(std::string const& predicate, std::chrono::milliseconds wait = 20s)
    {
        return session.wait_page(std::string(test::page_stores) + predicate, wait);
    }

    bool wait_status(std::string const& status, std::chrono::milliseconds wait = 20s)
    {
        return wait_stores("return player.status === " + json(status).dump(), wait);
    }

    // Marks the first element of the selector whose text holds the given text, for a click;
    // answers the selector of the mark.
    std::string mark(std::string const& selector, std::string const& text)
    {
        auto script =
            "document.querySelectorAll('[data-e2e-mark]').forEach((e) => e.removeAttribute('data-e2e-mark'));"
            "const hit = [...document.querySelectorAll(" +
            json(selector).dump() + ")].find((e) => e.innerText.includes(" + json(text).dump() +
            ")); if (!hit) return false; hit.setAttribute('data-e2e-mark', ''); return true;";
        EXPECT_TRUE(session.wait_page(script)) << selector << " holding " << text;
        return "[data-e2e-mark]";
    }

    std::string opened_text() const
    {
        std::ifstream in(opened);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::vector<std::string> texts(std::string const& selector)
    {
        return session
            .eval("return [...document.querySelectorAll(" + json(selector).dump() +
                  ")].map((e) => e.innerText.trim())")
            .get<std::vector<std::string>>();
    }

    // Settings → "阿里云盘" → the authorisation page in the browser → the link back through a
    // second start → the backup drive → the Music folder ticked → confirmed: the scan fills
    // the song list with the named songs.
    void link_drive_and_scan(std::vector<std::string> const& names)
    {
        session.start();
        ASSERT_TRUE(session.wait_window("main", Visibility::Shown));
        ASSERT_TRUE(
            session.wait_page("return !!document.querySelector('.layout-header [data-role=settings]')"));
        session.click(".layout-header [data-role=settings]");
        ASSERT_TRUE(session.wait_page("return location.pathname === '/settings' && "
                                      "!!document.querySelector('[data-role=aliyun]')"));
        session.screenshot("settings");

        session.click("[data-role=aliyun]");
        ASSERT_TRUE(test::eventually([&] { return !opened_text().empty(); }));
        auto asked = opened_text();
        EXPECT_EQ(
            asked.rfind(drive.url("/web/o/oauth/authorize?client_id=c41f7a09e3b26d58a1f0c7e94b3d2a65"), 0),
            0u)
            << asked;
        EXPECT_NE(asked.find("&state=guest\n"), std::string::npos) << asked;

        // The back end's redirect page opens the program's link: a second start delivers it.
        auto second = test::Program::start_plain(
            session.sandbox(),
            {std::string("corvelin://authorized_aliyun_drive?access_token=") + access_token +
             "&refresh_token=RT-e2e&expires_in=7200&drive_id=default&resource_drive_id=res&backup_drive_id="
             "bak"},
            "second");
        EXPECT_EQ(second->wait(20s), 0);
        ASSERT_TRUE(session.wait_page("return location.pathname === '/aliyunDrive' && "
                                      "document.querySelectorAll('[data-role=row]').length === 2"));
        EXPECT_EQ(texts("[data-role=row] [data-role=name]"), (std::vector<std::string>{"备份盘", "资源盘"}));
        session.screenshot("drive-roots");

        session.click(mark("[data-role=row] [data-role=name]", "备份盘"));
        ASSERT_TRUE(session.wait_page("return location.pathname === '/aliyunDriveFolder' && "
                                      "[...document.querySelectorAll('[data-role=name]')].some((e) => "
                                      "e.innerText.trim() === 'Music')"));
        session.screenshot("picker-home");
        // A look inside: the songs are listed as files, which cannot be ticked.
        session.click(mark("[data-role=row] [data-role=name]", "Music"));
        ASSERT_TRUE(session.wait_page(
            "return document.querySelectorAll('[data-role=row][data-type=file]').length === " +
            std::to_string(names.size())));
        EXPECT_EQ(texts("[data-role=crumb]"), (std::vector<std::string>{"home", "Music"}));
        EXPECT_EQ(session.eval("return [...document.querySelectorAll('[data-role=row][data-type=file] "
                               ".el-checkbox')].every((e) => e.classList.contains('is-disabled'))"),
                  true);
        session.screenshot("picker-music");
        session.click(mark("[data-role=crumb]", "home"));
        ASSERT_TRUE(
            session.wait_page("return document.querySelectorAll('[data-role=row][data-type=folder]').length "
                              "=== 1 && document.querySelectorAll('[data-role=crumb]').length === 1"));
        session.click("[data-role=row][data-type=folder] .el-checkbox");
        ASSERT_TRUE(session.wait_page(
            "return !!document.querySelector('[data-role=row][data-type=folder] .el-checkbox.is-checked')"));
        session.screenshot("picker-ticked");

        session.click("[data-role=confirm]");
        ASSERT_TRUE(session.wait_page("return location.pathname === '/audio'"));
        std::string all_shown =
            "const shown = [...document.querySelectorAll('[data-role=song-row]')].map((e) => "
            "e.innerText); return " +
            json(names).dump() + ".every((name) => shown.some((row) => row.includes(name)))";
        ASSERT_TRUE(session.wait_page(all_shown, 40s)) << json(texts("[data-role=song-row]")).dump();
        session.screenshot("songs");

        // The listing carried the token of the link.
        auto listed = drive.requests("/adrive/v1.0/openFile/list");
        ASSERT_FALSE(listed.empty());
        EXPECT_EQ(listed.front().authorization, std::string("Bearer ") + access_token);
    }

    // From now on the page keeps every change of the bar's status with the buffered fraction
    // at that moment, in order.
    void record_statuses()
    {
        page(R"(
            window.e2eStatuses = [];
            let last = player.status;
            player.$subscribe((_, state) => {
                if (state.status !== last) window.e2eStatuses.push([last = state.status, state.buffer]);
            }, { detached: true, flush: 'sync' });
            return true;)");
    }

    // Queues the song to play next through its context menu ("下一首播放").
    void play_next(std::string const& name)
    {
        session.context_click(mark("[data-role=song-row]", name));
        EXPECT_TRUE(test::eventually(
            [&] {
                return session.program()
                    .request({{"op", "choose_menu_item"}, {"id", "nextPlay"}})
                    .value("found", false);
            },
            5s))
            << "no song menu for " << name;
    }

    std::string status_now()
    {
        auto [outcome, answer] = session.program().invoke("main", "status");
        EXPECT_EQ(outcome, "resolved") << answer;
        return json::parse(answer, nullptr, false).value("play_status", "");
    }
};

TEST_F(DriveStreaming, SongPlaysWhileItDownloadsIntoTheCacheAndTheNextIsPrecached)
{
    // The first song comes at 256 KiB a second: its 1 MiB start takes about four seconds, the
    // whole 4.2 MB about sixteen; the engine plays 172 KiB a second, so it never runs dry.
    add_song("song-a", "Night Rain", 24, 440, {.bytes_per_second = 256 * 1024});
    add_song("song-b", "Morning Tide", 6, 660);
    auto const& first = drive.bytes_of("song-a");
    auto const& second = drive.bytes_of("song-b");
    ASSERT_NO_FATAL_FAILURE(link_drive_and_scan({"Night Rain", "Morning Tide"}));

    record_statuses();
    testing::MonitorRecorder heard(*session.sound(), "sinkA", session.sandbox().root() / "heard.raw");
    session.double_click(mark("[data-role=song-row]", "Night Rain"));
    ASSERT_TRUE(
        session.wait_page("return !!document.querySelector('[data-role=cover] [data-role=spinner]')"));
    session.screenshot("buffering");
    ASSERT_TRUE(wait_status("PLAYING", 30s)) << page("return window.e2eStatuses");
    auto playing_since = std::chrono::steady_clock::now();
    // Nothing stands at the cache path while the song still downloads.
    EXPECT_FALSE(std::filesystem::exists(cache_of("song-a")));
    EXPECT_EQ(drive.files().requests(AliyunStandIn::download_path("song-a")), 1u);

    // It started once more than its threshold had arrived, long before the whole file.
    auto statuses = page("return window.e2eStatuses");
    auto started =
        std::find_if(statuses.begin(), statuses.end(), [](json const& s) { return s[0] == "PLAYING"; });
    ASSERT_NE(started, statuses.end()) << statuses.dump();
    EXPECT_EQ(statuses.front()[0], "PENDING") << statuses.dump();
    auto held = (*started)[1].get<double>() * static_cast<double>(first.size());
    EXPECT_GT(held, static_cast<double>(start_threshold)) << statuses.dump();
    EXPECT_LT((*started)[1].get<double>(), 0.6) << statuses.dump();

    play_next("Morning Tide");
    EXPECT_TRUE(wait_stores("return JSON.stringify(queue.sequence.map((s) => s.fileId)) "
                            "=== '[\"song-a\",\"song-b\"]'"))
        << page("return queue.sequence.map((s) => s.fileId)");

    EXPECT_TRUE(heard_from(heard, playing_since)) << "nothing reached SinkA";
    EXPECT_TRUE(wait_stores("return text('current-time') !== '0:00'"));
    session.screenshot("streaming");

    // The cache file appears once, whole: never a part of it at the path.
    std::vector<std::uintmax_t> seen;
    ASSERT_TRUE(test::eventually(
        [&] {
            std::error_code error;
            auto size = std::filesystem::file_size(cache_of("song-a"), error);
            if (!error)
                seen.push_back(size);
            return !error;
        },
        40s));
    EXPECT_EQ(seen.front(), first.size());
    EXPECT_EQ(testing::read_file(cache_of("song-a").string()) == first, true) << "the cached copy differs";
    EXPECT_TRUE(wait_status("PLAYING", 1s)) << "the song broke off when its download ended";

    // Twenty seconds in, the next song of the queue goes to the cache through the engine's
    // pre-cache; its size is asked of the drive first.
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(cache_of("song-b")); }, 40s));
    EXPECT_GE(std::chrono::steady_clock::now() - playing_since, 18s);
    ASSERT_TRUE(
        test::eventually([&] { return std::filesystem::file_size(cache_of("song-b")) == second.size(); }));
    EXPECT_EQ(testing::read_file(cache_of("song-b").string()) == second, true)
        << "the pre-cached copy differs";
    auto details = drive.requests("/adrive/v1.0/openFile/get");
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details.front().body, json({{"drive_id", "bak"}, {"file_id", "song-b"}}));
    EXPECT_TRUE(session.wait_output("下一首音频缓存完毕"));

    // At the end of the first song the second plays from its cached copy, not from the drive.
    ASSERT_TRUE(wait_stores("return queue.playing.fileId === 'song-b' && "
                            "player.status === 'PLAYING'",
                            20s))
        << page("return [queue.playing.fileId, player.status]");
    auto second_since = std::chrono::steady_clock::now();
    EXPECT_EQ(drive.files().requests(AliyunStandIn::download_path("song-b")), 1u);
    EXPECT_EQ(drive.requests("/adrive/v1.0/openFile/getDownloadUrl").size(), 2u);
    EXPECT_TRUE(heard_from(heard, second_since));
    EXPECT_EQ(page("return text('song-name')"), "Morning Tide");
    session.screenshot("second-from-cache");
}

TEST_F(DriveStreaming, StalledDownloadsLeaveTheProgramAnsweringAndARefusedOneIsShown)
{
    // 1.3 MB arrive at once, then the server sends nothing more but keeps the connection: each
    // song plays about seven seconds and runs dry. The first one's server goes on 13 s after
    // the request, some five seconds after its song ran dry.
    add_song("song-d", "Tidal Drift", 20, 330, {.stall_at = 1'300'000, .stall_for = 13s});
    add_song("song-s", "Slow Harbour", 30, 440, {.stall_at = 1'300'000});
    add_song("song-t", "Clear Sky", 10, 550);
    add_song("song-r", "Locked Gate", 10, 660, {.status = 403});
    ASSERT_NO_FATAL_FAILURE(link_drive_and_scan({"Tidal Drift", "Slow Harbour", "Clear Sky", "Locked Gate"}));
    testing::MonitorRecorder heard(*session.sound(), "sinkA", session.sandbox().root() / "heard.raw");
    auto const stalled_bar =
        "return !!document.querySelector('[data-role=cover] [data-role=spinner]') && "
        "document.querySelector('[data-role=play-pause] [data-symbol]').dataset.symbol === "
        "'play'";

    // Dry: the bar shows the spinner and the play symbol; the next chunk brings the song back.
    session.double_click(mark("[data-role=song-row]", "Tidal Drift"));
    ASSERT_TRUE(wait_status("PLAYING", 30s));
    auto playing_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_status("PENDING", 20s)) << page("return player.status");
    EXPECT_GE(std::chrono::steady_clock::now() - playing_since, 3s);
    EXPECT_TRUE(session.wait_page(stalled_bar));
    session.screenshot("dry");
    ASSERT_TRUE(wait_status("PLAYING", 20s)) << page("return player.status");
    auto resumed_since = std::chrono::steady_clock::now();
    EXPECT_TRUE(heard_from(heard, resumed_since));
    EXPECT_TRUE(session.wait_page("return !document.querySelector('[data-role=cover] [data-role=spinner]')"));
    session.screenshot("resumed");

    // A song that never gets its bytes: the time stands, and commands keep answering, promptly.
    session.double_click(mark("[data-role=song-row]", "Slow Harbour"));
    ASSERT_TRUE(wait_stores("return queue.playing.fileId === 'song-s' && "
                            "player.status === 'PLAYING'",
                            30s));
    ASSERT_TRUE(wait_status("PENDING", 20s)) << page("return player.status");
    EXPECT_TRUE(session.wait_page(stalled_bar));
    session.screenshot("stalled");
    // The sink still plays what was decoded before the bytes ran out, so the clock first runs
    // on to the 1.3 MB that came (7.4 s of 16-bit stereo at 44.1 kHz), then stands there.
    auto const stood = std::string("0:07");
    EXPECT_TRUE(wait_stores("return text('current-time') === " + json(stood).dump()))
        << page("return text('current-time')");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(page("return text('current-time')"), stood);
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(status_now(), "PLAYING"); // the engine still plays it; it waits for bytes
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);

    // The user pauses it, then gives up on it: another song next, and the next button.
    session.click("[data-role=play-pause]");
    ASSERT_TRUE(wait_status("PAUSE"));
    EXPECT_EQ(status_now(), "PAUSE");
    EXPECT_TRUE(session.wait_page("return !document.querySelector('[data-role=cover] [data-role=spinner]')"));
    play_next("Clear Sky");
    session.click("[data-role=next]");
    ASSERT_TRUE(wait_stores("return queue.playing.fileId === 'song-t' && "
                            "player.status === 'PLAYING'",
                            20s))
        << page("return [queue.playing.fileId, player.status]");
    auto next_since = std::chrono::steady_clock::now();
    EXPECT_TRUE(heard_from(heard, next_since));
    EXPECT_EQ(status_now(), "PLAYING");
    session.screenshot("next-after-stall");

    // The song left while stalled has nothing in the cache; the ones that came whole have theirs.
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(cache_of("song-t")); }));
    EXPECT_EQ(testing::read_file(cache_of("song-t").string()) == drive.bytes_of("song-t"), true);
    EXPECT_EQ(testing::read_file(cache_of("song-d").string()) == drive.bytes_of("song-d"), true);
    EXPECT_FALSE(std::filesystem::exists(cache_of("song-s")));

    // A download the drive refuses is shown as the drive's refusal.
    session.double_click(mark("[data-role=song-row]", "Locked Gate"));
    ASSERT_TRUE(session.wait_page("return [...document.querySelectorAll('.el-message')].some((e) => "
                                  "e.innerText.includes('由于网盘限制，您被风控了，请稍后再试'))"));
    EXPECT_TRUE(wait_status("ERR"));
    session.screenshot("refused");
    EXPECT_FALSE(std::filesystem::exists(cache_of("song-r")));
    EXPECT_FALSE(status_now().empty());
    EXPECT_TRUE(session.program().child().running());
}

TEST_F(DriveStreaming, DownloadLeftStalledIsGivenUpAndTheQueueGoesOn)
{
    add_song("song-s", "Slow Harbour", 30, 440, {.stall_at = 1'300'000});
    add_song("song-t", "Clear Sky", 10, 550);
    ASSERT_NO_FATAL_FAILURE(link_drive_and_scan({"Slow Harbour", "Clear Sky"}));
    session.double_click(mark("[data-role=song-row]", "Slow Harbour"));
    ASSERT_TRUE(wait_status("PLAYING", 30s));
    play_next("Clear Sky");
    ASSERT_TRUE(wait_status("PENDING", 20s)) << page("return player.status");
    auto dry_since = std::chrono::steady_clock::now();

    // Nobody touches it: the engine gives the silent connection up after half a minute, the
    // song ends where its bytes ended, and the queue goes on with the next song.
    ASSERT_TRUE(wait_stores("return queue.playing.fileId === 'song-t' && player.status === 'PLAYING'", 60s))
        << page("return [queue.playing.fileId, player.status]");
    EXPECT_GE(std::chrono::steady_clock::now() - dry_since, 20s);
    EXPECT_TRUE(session.wait_output("当前歌曲下载失败: 127.0.0.1"));
    EXPECT_FALSE(std::filesystem::exists(cache_of("song-s")));
    EXPECT_EQ(session.program().request({{"op", "dialogs"}}).at("dialogs"), json::array());
    session.screenshot("gone-on");
}

TEST_F(DriveStreaming, LinkNeverAnsweredHoldsUpNoLaterPlay)
{
    add_song("song-h", "Held Link", 10, 330);
    add_song("song-t", "Clear Sky", 10, 550);
    drive.hold_link("song-h");
    ASSERT_NO_FATAL_FAILURE(link_drive_and_scan({"Held Link", "Clear Sky"}));

    // The first play waits for a download address that never comes.
    session.double_click(mark("[data-role=song-row]", "Held Link"));
    ASSERT_TRUE(
        test::eventually([&] { return drive.requests("/adrive/v1.0/openFile/getDownloadUrl").size() == 1; }));
    ASSERT_TRUE(wait_status("PENDING"));
    session.screenshot("link-held");

    // The user plays another song: it starts at once, without waiting for the first.
    session.double_click(mark("[data-role=song-row]", "Clear Sky"));
    ASSERT_TRUE(wait_stores("return queue.playing.fileId === 'song-t' && player.status === 'PLAYING'", 15s))
        << page("return [queue.playing.fileId, player.status]");
    EXPECT_EQ(status_now(), "PLAYING");
    EXPECT_EQ(session.program().request({{"op", "dialogs"}}).at("dialogs"), json::array());
    session.screenshot("played-past-held-link");
}

} // namespace
} // namespace corvelin::e2e
