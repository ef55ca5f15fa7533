// The default output device changes while a song plays: a new sink appears on
// the sound server and becomes its default. The engine gives up its output
// and tells the page; the user picks the new device in settings and plays on,
// heard on the new device.

#include "session.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvelin::e2e {
namespace {

class DeviceChange : public ::testing::Test {
protected:
    Session session;

    void TearDown() override
    {
        if (HasFailure())
            session.report();
    }

    std::string bar_time()
    {
        return session.eval("return document.querySelector('[data-role=current-time]').innerText.trim()");
    }

    // The bar's time moves on from what it shows now.
    bool bar_time_moves()
    {
        auto shown = bar_time();
        return session.wait_page("const time = document.querySelector('[data-role=current-time]')"
                                 ".innerText.trim(); return time !== '0:00' && time > " +
                                 json(shown).dump());
    }

    // Opens the settings' output device drop-down and answers the names it lists.
    json open_device_list()
    {
        session.click("[data-role=device]");
        auto const options =
            "return [...document.querySelectorAll('.el-select-dropdown__item')]"
            ".filter((item) => item.offsetParent !== null).map((item) => item.innerText.trim())";
        EXPECT_TRUE(session.wait_page(
            "const popper = document.querySelector('.el-select__popper:not([style*=\"display: none\"])');"
            "return !!popper && getComputedStyle(popper).opacity === '1' && popper.getAnimations().length "
            "=== 0"));
        return session.eval(options);
    }

    bool heard_on(testing::MonitorRecorder const& monitor, std::chrono::milliseconds span)
    {
        return test::eventually(
            [&] {
                auto now = std::chrono::steady_clock::now();
                return monitor.rms_between(now - span, now) > 0.03;
            },
            15s);
    }
};

TEST_F(DeviceChange, PageHearsTheDeviceEventAndPlaybackGoesOnOnTheNewDefault)
{
    auto music = session.sandbox().root() / "Music";
    std::filesystem::create_directories(music);
    std::filesystem::rename(testing::make_tone(music, "mp3", 90), music / "Rainfall.mp3");

    session.start();
    ASSERT_TRUE(session.wait_window("main", Visibility::Shown));
    ASSERT_TRUE(session.wait_page("return !!document.querySelector('.layout-header [data-role=settings]')"));

    // The music folder, picked in settings through the system's folder chooser.
    session.click(".layout-header [data-role=settings]");
    ASSERT_TRUE(session.wait_page("return !!document.querySelector('[data-role=choose-local]')"));
    session.click("[data-role=choose-local]");
    ASSERT_TRUE(test::eventually([&] {
        return session.program().request({{"op", "dialogs"}})["dialogs"].size() == 1;
    }));
    EXPECT_EQ(session.program().request(
                  {{"op", "answer_dialog"}, {"accept", true}, {"path", music.string()}})["found"],
              true);
    ASSERT_TRUE(session.wait_page("return document.querySelector('section.settings').innerText.includes(" +
                                  json(music.string()).dump() + ")"));
    ASSERT_TRUE(session.wait_page("return !document.querySelector('[data-role=scan-ring]')", 60s));
    session.screenshot("settings-folder-picked");

    // Played from the song list with a double-click; heard on the default device. (The
    // sound server's default source is another sink's monitor, or the recording of sinkA's
    // monitor would follow the default source to the new sink's monitor.)
    ASSERT_EQ(testing::run_shell("pactl set-default-source sinkB.monitor"), 0);
    testing::MonitorRecorder first(*session.sound(), "sinkA", session.sandbox().root() / "sinkA.raw");
    session.click(".layout-aside .menu-item:nth-child(3)");
    ASSERT_TRUE(
        session.wait_page("return location.pathname === '/audio' && "
                          "document.querySelector('[data-role=song-row]')?.innerText.includes('Rainfall')",
                          60s));
    session.double_click("[data-role=song-row]");
    ASSERT_TRUE(session.wait_page(
        "return document.querySelector('[data-role=song-name]').innerText.includes('Rainfall')"));
    EXPECT_TRUE(bar_time_moves());
    EXPECT_TRUE(heard_on(first, 500ms));
    session.screenshot("playing-on-sinkA");

    // The page's own record of the device events, from here on.
    session.eval("window.__deviceEvents = []; await window.__CORVELIN__.listen('ondevicechange', "
                 "(payload) => window.__deviceEvents.push(payload)); return null");

    // Headphones plugged in: a new sink, made the default.
    ASSERT_EQ(testing::run_shell("pactl load-module module-null-sink sink_name=sinkC "
                                 "sink_properties=device.description=SinkC >/dev/null"),
              0);
    testing::MonitorRecorder second(*session.sound(), "sinkC", session.sandbox().root() / "sinkC.raw");
    session.sound()->set_default_sink("sinkC");

    ASSERT_TRUE(
        session.wait_page("return window.__deviceEvents.length === 1 && window.__deviceEvents[0] === 0"))
        << session.eval("return window.__deviceEvents");
    EXPECT_TRUE(session.wait_output("当前默认输出设备: SinkC"));
    EXPECT_TRUE(session.wait_output("默认输出设备发生变化，重置播放器"));
    // The bar is reset and the old device falls silent.
    EXPECT_TRUE(session.wait_page(
        "return document.querySelector('[data-role=current-time]').innerText.trim() === '0:00'"))
        << bar_time();
    EXPECT_TRUE(test::eventually([&] {
        auto now = std::chrono::steady_clock::now();
        return first.rms_between(now - 500ms, now) < 0.001;
    }));
    EXPECT_EQ(session.program().invoke("main", "status").second,
              R"({"play_status":"ERR","msg":"未找到可用的音频设备"})");
    session.screenshot("device-given-up");

    // Settings lists the new device; choosing it and confirming switches the engine over.
    session.click(".layout-header [data-role=settings]");
    ASSERT_TRUE(session.wait_page("return !!document.querySelector('[data-role=device]')"));
    EXPECT_EQ(open_device_list(), json({"SinkA", "SinkB", "SinkC"}));
    session.screenshot("settings-new-device");
    session.eval(
        "[...document.querySelectorAll('.el-select-dropdown__item')].find((item) => "
        "item.offsetParent !== null && item.innerText.trim() === 'SinkC').dataset.choice = ''; return null");
    session.click(".el-select-dropdown__item[data-choice]");
    ASSERT_TRUE(session.wait_page("const box = document.querySelector('.el-message-box');"
                                  "return !!box && box.innerText.includes('确定切换音频输出设备吗？') && "
                                  "box.getAnimations({subtree: true}).length === 0"));
    session.screenshot("settings-confirm-device");
    session.click(".el-message-box .el-message-box__btns .el-button--primary");
    ASSERT_TRUE(session.wait_page("return window.__deviceEvents.length === 2"));
    EXPECT_TRUE(session.wait_page(
        "return document.querySelector('[data-role=device]').innerText.trim() === 'SinkC'"));

    // Play on the bar: the song goes on, heard on the new default device. The message box's
    // overlay covers the bar until it has faded out; the click waits for the button to show.
    ASSERT_TRUE(
        session.wait_page("const button = document.querySelector('[data-role=play-pause]');"
                          "const box = button.getBoundingClientRect();"
                          "return button.contains(document.elementFromPoint(box.left + box.width / 2, "
                          "box.top + box.height / 2))"));
    session.click("[data-role=play-pause]");
    EXPECT_TRUE(heard_on(second, 500ms));
    EXPECT_TRUE(bar_time_moves());
    EXPECT_TRUE(session.wait_page(
        "return document.querySelector('[data-role=song-name]').innerText.includes('Rainfall')"));
    auto now = std::chrono::steady_clock::now();
    EXPECT_LT(first.rms_between(now - 500ms, now), 0.001);
    session.screenshot("playing-on-sinkC");
}

} // namespace
} // namespace corvelin::e2e
