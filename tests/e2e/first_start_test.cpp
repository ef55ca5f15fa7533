// A user's first starts of the real program: the guest's first start, a back
// end that is down, a damaged settings file, and quitting from the tray.

#include "session.h"
#include "support/canned_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace corvelin::e2e {
namespace {

using testing::read_file;

class FirstStart : public ::testing::Test {
protected:
    Session session;

    void TearDown() override
    {
        if (HasFailure())
            session.report();
    }

    // Splash first, then main with the layout; the screens on the way are kept.
    void reach_main_layout()
    {
        ASSERT_TRUE(session.wait_window("main", Visibility::Shown));
        EXPECT_TRUE(session.wait_window("splashscreen", Visibility::Gone));
        ASSERT_TRUE(
            session.wait_page("return !!document.querySelector('.layout .layout-aside .menu-item') && "
                              "!!document.querySelector('.layout .layout-header')"));
        session.screenshot("main");
    }
};

TEST_F(FirstStart, GuestSeesSplashThenAlbumsAndTheSoundServersDevices)
{
    session.start();
    // The splash comes up, with its page, before the front end has finished its start.
    ASSERT_TRUE(session.wait_window("splashscreen", Visibility::Shown));
    session.screenshot("splash", "splashscreen", Capture::Now);
    ASSERT_NO_FATAL_FAILURE(reach_main_layout());
    // The first screen is the album grid.
    EXPECT_TRUE(
        session.wait_page("return document.querySelector('.layout-view').innerText.includes('专辑')"));

    // The first run wrote the file's id and the defaults; the guest is signed in as the guest.
    nlohmann::json config;
    EXPECT_TRUE(test::eventually([&] {
        config = nlohmann::json::parse(read_file(session.data_folder() / ".config"), nullptr, false);
        return config.is_object() && config.size() == 21u && config.contains("config.fileId");
    })) << config.dump();
    EXPECT_EQ(config.value("theme", ""), "DARK");
    EXPECT_EQ(config.at("account").value("accountId", ""), "guest");
    EXPECT_TRUE(session.wait_output("获取用户信息失败：\"未登录\""));

    // The albums screen again, from the sidebar's first entry.
    session.click(".layout-aside .menu-item:first-child");
    ASSERT_TRUE(session.wait_page("return location.pathname === '/album' && "
                                  "document.querySelector('.layout-view').innerText.includes('专辑')"));
    EXPECT_EQ(
        session.eval("return document.querySelector('.layout-aside .menu-item.active').innerText.trim()"),
        "专辑");
    session.screenshot("albums");

    // Settings lists the sound server's sinks, the default one chosen.
    session.click(".layout-header [data-role=settings]");
    ASSERT_TRUE(session.wait_page("return location.pathname === '/settings'"));
    auto const chosen = "return document.querySelector('[data-role=device]').innerText.trim()";
    EXPECT_TRUE(session.wait_page(std::string(chosen) + " === 'SinkA'")) << session.eval(chosen);
    session.screenshot("settings");
    // Opened where the screen shows it at its top, just above the player bar, as a user finds it.
    session.click_at("[data-role=device]", 0.5, 0.5);
    auto const options = "return [...document.querySelectorAll('.el-select-dropdown__item')]"
                         ".filter((item) => item.offsetParent !== null).map((item) => item.innerText.trim())";
    ASSERT_TRUE(session.wait_page(std::string(options) + ".length === 2"));
    EXPECT_EQ(session.eval(options), json({"SinkA", "SinkB"}));
    // The drop-down has ended its opening transition.
    EXPECT_TRUE(session.wait_page(
        "const popper = document.querySelector('.el-select__popper:not([style*=\"display: none\"])');"
        "return !!popper && getComputedStyle(popper).opacity === '1' && "
        "popper.getAnimations().length === 0"));
    // The last device lies over the player bar and shows above it: the point at its middle is
    // the item's own.
    EXPECT_EQ(
        session.eval(
            "const items = [...document.querySelectorAll('.el-select-dropdown__item')]"
            ".filter((item) => item.offsetParent !== null);"
            "const last = items.at(-1), box = last.getBoundingClientRect();"
            "const bar = document.querySelector('[data-role=player-bar]').getBoundingClientRect();"
            "const x = box.left + box.width / 2, y = box.top + box.height / 2;"
            "return { overTheBar: y > bar.top, shown: last.contains(document.elementFromPoint(x, y)) }"),
        json({{"overTheBar", true}, {"shown", true}}));
    session.screenshot("settings-devices");
    session.press_key("Escape");

    // A search from the header's box.
    ASSERT_TRUE(session.fill(".layout-header [data-role=search]", "night rain"));
    session.press_key("Return");
    ASSERT_TRUE(session.wait_page("return location.pathname === '/search'"));
    EXPECT_EQ(session.eval("return new URLSearchParams(location.search).get('keyword')"), "night rain");
    session.screenshot("search");
}

TEST_F(FirstStart, ShellStartsWhileTheBackEndIsDown)
{
    // A signed-in user whose back end answers nothing: its address is a closed loopback port.
    session.set_endpoint("backendBase",
                         "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/sonrel");
    std::filesystem::create_directories(session.data_folder());
    std::ofstream(session.data_folder() / ".config") << json{
        {"ver", 0},
        {"clientId", "0192f0c4a1b27c3d8e9f00112233aabb"},
        {"account", {{"accountId", "acct-7"}, {"username", "Wen"}, {"uuid", "u-7"}}},
        {"account.auth",
         {{"token", "t-7"}, {"refreshToken", "r-7"}, {"tokenExpire", "1"}, {"refreshTokenExpire", "2"}}},
        {"theme", "LIGHT"},
    }.dump();

    session.start();
    ASSERT_NO_FATAL_FAILURE(reach_main_layout());
    EXPECT_TRUE(session.wait_output("获取用户信息失败："));
    EXPECT_TRUE(session.wait_output("无法更新客户端信息:"));
    EXPECT_TRUE(session.wait_output("sos:"));
    EXPECT_EQ(session.output().find("获取用户信息失败：\"未登录\""), std::string::npos);
    // The settings on disk are the ones used: the light theme.
    EXPECT_EQ(session.eval("return document.documentElement.classList.contains('dark')"), false);
    session.screenshot("main-light");
    EXPECT_TRUE(session.program().child().running());
}

TEST_F(FirstStart, DamagedSettingsFileIsMovedAsideAndStartGoesOn)
{
    std::filesystem::create_directories(session.data_folder());
    std::string const damaged = "{\"theme\": \"LIGHT\", \"player.volume\": {\"vol";
    std::ofstream(session.data_folder() / ".config") << damaged;

    session.start();
    ASSERT_NO_FATAL_FAILURE(reach_main_layout());

    // The damaged bytes are kept beside a fresh first-run file with an id of its own, so the saved
    // credentials stay the set-aside file's.
    std::vector<std::filesystem::path> aside;
    for (auto const& entry : std::filesystem::directory_iterator(session.data_folder()))
        if (entry.path().filename().string().starts_with(".config.corrupt-"))
            aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside.front()), damaged);
    ASSERT_TRUE(test::eventually([&] {
        auto fresh = json::parse(read_file(session.data_folder() / ".config"), nullptr, false);
        return fresh.is_object() && fresh.size() == 21u && fresh.contains("config.fileId");
    }));
    EXPECT_TRUE(session.wait_output("is corrupt"));
    // The user is told where the old file is, until the message is closed.
    EXPECT_TRUE(test::eventually([&] {
        return session.eval("return document.querySelector('.el-message__content')?.textContent ?? ''")
                   .get<std::string>()
                   .find(aside.front().string()) != std::string::npos;
    }));
    session.screenshot("settings-reset");

    // The next start is an ordinary one: the same installation, nothing more set aside.
    auto client = json::parse(read_file(session.data_folder() / ".config")).at("clientId");
    session.restart();
    ASSERT_NO_FATAL_FAILURE(reach_main_layout());
    EXPECT_EQ(json::parse(read_file(session.data_folder() / ".config")).at("clientId"), client);
    EXPECT_EQ(session.output().find("is corrupt"), std::string::npos);
}

TEST_F(FirstStart, TrayQuitEndsTheProgramWithZeroWhilePlaying)
{
    session.start();
    ASSERT_NO_FATAL_FAILURE(reach_main_layout());

    // A song plays through the engine on the test sound server, called as the page calls it.
    auto song = testing::make_tone(session.sandbox().root(), "flac", 30);
    testing::MonitorRecorder heard(*session.sound(), "sinkA", session.sandbox().root() / "heard.raw");
    json record = {{"audio_path", song.string()},
                   {"audio_id", "local:tone"},
                   {"volume", 1.0},
                   {"refer_duration", nullptr}};
    auto [outcome, answer] =
        session.program().invoke("main", "play_with_file", json{{"playWithFile", record}}.dump());
    ASSERT_EQ(outcome, "resolved") << answer;
    ASSERT_TRUE(test::eventually([&] {
        return session.program().invoke("main", "status").second.find("PLAYING") != std::string::npos;
    }));
    auto playing_since = std::chrono::steady_clock::now();
    // Heard from half a second on, over half a second at least (the first samples may come late).
    EXPECT_TRUE(test::eventually(
        [&] {
            auto now = std::chrono::steady_clock::now();
            return now >= playing_since + 1000ms && heard.rms_between(playing_since + 500ms, now) > 0.03;
        },
        20s));

    // Hidden to the tray, as a user closing the window leaves it; playback goes on.
    session.click(".layout-header [data-role=close]");
    ASSERT_TRUE(session.wait_window("main", Visibility::Hidden));
    EXPECT_NE(session.program().invoke("main", "status").second.find("PLAYING"), std::string::npos);
    EXPECT_EQ(session.quit_from_tray(), 0);
}

} // namespace
} // namespace corvelin::e2e
