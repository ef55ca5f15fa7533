// Playback in the real program under Xvfb, with the engine on a private PulseAudio daemon:
// songs from the queue play to their end with sound on the sink, the bar shows their time,
// the end of a song and the next button move on, pause, seek, volume and the lyric overlay.

#include "program.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvelin::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json song(std::string const& id, std::string const& name, std::filesystem::path const& folder)
{
    return {{"id", id},
            {"uid", "-1"},
            {"fileName", name},
            {"songName", name},
            {"path", folder},
            {"albumName", "专辑"},
            {"albumImg", "images/default_cover.png"},
            {"artistNames", "歌手"},
            {"size", 1},
            {"fileId", id.substr(6)},
            {"fileExt", "wav"},
            {"audioFrom", "LOCAL_FILE_SYSTEM"},
            {"tags", {"local"}},
            {"duration", 4},
            {"durationFmt", "00:04"},
            {"createTime", 0},
            {"updateTime", 0},
            {"hasMetadata", false},
            {"playCount", 0},
            {"topPick", -1}};
}

class PlaybackProgramTest : public ::testing::Test {
protected:
    testing::PulseServer pulse;
    Sandbox sandbox;

    void TearDown() override
    {
        if (HasFailure())
            sandbox.print_program_output();
    }
};

// A press and release of the pointer in the middle of the progress track.
constexpr char const* click_middle_of_track = R"(
    const track = document.querySelector('[data-role=track]');
    const box = track.getBoundingClientRect();
    const at = { bubbles: true, clientX: box.left + box.width / 2, clientY: box.top + 2, button: 0 };
    track.dispatchEvent(new MouseEvent('mousedown', at));
    document.dispatchEvent(new MouseEvent('mouseup', at));
    return true;
)";

// The program on its main page with the player bar drawn.
std::unique_ptr<Program> start_program(Sandbox& sandbox)
{
    auto program = Program::start(sandbox);
    EXPECT_TRUE(eventually([&] {
        auto state = program->state("main");
        return state.value("visible", false);
    }));
    program->wait_for_page("main");
    EXPECT_TRUE(eventually([&] {
        return program->eval("main", "return !!document.querySelector('[data-role=player]')") == true;
    }));
    return program;
}

// The queue as a library view leaves it; the user double-clicks its first row in the drawer.
void play_first_of(Program& program, json const& songs)
{
    program.eval("main",
                 std::string(page_stores) + "queue.sequence.push(..." + songs.dump() + "); return true;");
    program.eval("main", R"(
        document.querySelector('[data-role=queue-button]').click();
        // The drawer's component arrives with its first use.
        while (!document.querySelector('[data-role=queue-row]')) await new Promise((resolve) => setTimeout(resolve, 20));
        document.querySelector('[data-role=queue-row]').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
        return true;
    )");
}

TEST_F(PlaybackProgramTest, QueuedLocalSongsPlayToTheirEndAndMoveOn)
{
    sandbox.use_sound_server(pulse.environment().at("PULSE_SERVER"));
    auto music = sandbox.local_data() / "music";
    std::filesystem::create_directories(music);
    std::filesystem::rename(testing::make_tone(music, "wav", 4.0, 440), music / "first.wav");
    std::filesystem::rename(testing::make_tone(music, "wav", 4.0, 660), music / "second.wav");
    std::ofstream(music / "first.lrc") << "[00:00.50]第一行\r\n[00:02.00]第二行\r\n";

    auto program = start_program(sandbox);
    ASSERT_FALSE(HasFailure());
    auto songs = json::array({song("local:first", "first", music), song("local:second", "second", music)});
    testing::MonitorRecorder recorder(pulse, "sinkA", sandbox.root() / "heard.raw");
    play_first_of(*program, songs);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually(
        [&] {
            return program->eval("main", std::string(page_stores) + "return player.status;") == "PLAYING";
        },
        10s));
    // The bar counts the time of the song.
    ASSERT_TRUE(eventually(
        [&] {
            return program->eval("main", std::string(page_stores) + "return text('current-time');") == "0:01";
        },
        10s));
    EXPECT_EQ(program->eval("main", std::string(page_stores) + "return text('duration');"), "0:04");
    EXPECT_EQ(program->eval("main", std::string(page_stores) + "return text('song-name');"), "first");

    // The lyric beside the song, shown as its lines.
    program->eval("main", "document.querySelector('[data-role=lyric-button]').click(); return true;");
    ASSERT_TRUE(eventually([&] {
        return program->eval("main", "return [...document.querySelectorAll('[data-role=lyric-line]')]"
                                     ".map((e) => e.textContent.trim());") == json({"第一行", "第二行"});
    }));
    program->eval("main", "document.querySelector('[data-role=lyric-close]').click(); return true;");

    // The end of the first song starts the second (the mode is LIST_LOOP).
    ASSERT_TRUE(eventually(
        [&] {
            return program->eval("main", std::string(page_stores) +
                                             "return [queue.playing.id, text('song-name')];") ==
                   json({"local:second", "second"});
        },
        15s));
    auto first_ended = std::chrono::steady_clock::now();
    EXPECT_GE(first_ended - started, 3500ms);
    EXPECT_GT(recorder.rms_between(started + 500ms, started + 3000ms), 0.03) << "nothing reached SinkA";

    // Pause and resume.
    ASSERT_TRUE(eventually(
        [&] {
            return program->eval("main", std::string(page_stores) + "return player.status;") == "PLAYING";
        },
        10s));
    program->eval("main", "document.querySelector('[data-role=play-pause]').click(); return true;");
    ASSERT_TRUE(eventually([&] {
        return program->eval("main", std::string(page_stores) + "return player.status;") == "PAUSE";
    }));
    program->eval("main", "document.querySelector('[data-role=play-pause]').click(); return true;");
    ASSERT_TRUE(eventually([&] {
        return program->eval("main", std::string(page_stores) + "return player.status;") == "PLAYING";
    }));

    // Muting sends volume 0 and keeps the setting; unmuting brings it back.
    program->eval("main", "document.querySelector('[data-role=volume]').click(); return true;");
    ASSERT_TRUE(eventually(
        [&] { return program->eval("main", std::string(page_stores) + "return player.isMute;") == true; }));
    program->eval("main", "document.querySelector('[data-role=volume]').click(); return true;");
    ASSERT_TRUE(eventually(
        [&] { return program->eval("main", std::string(page_stores) + "return player.isMute;") == false; }));

    // A click in the middle of the track seeks there (a local file is held whole).
    program->eval("main", click_middle_of_track);
    ASSERT_TRUE(eventually([&] {
        auto now =
            program->eval("main", std::string(page_stores) + "return player.currentTime;").get<double>();
        return now >= 2000 && now < 3500;
    }));

    // Next wraps to the first song.
    program->eval("main", "document.querySelector('[data-role=next]').click(); return true;");
    ASSERT_TRUE(eventually([&] {
        return program->eval("main",
                             std::string(page_stores) + "return [queue.playing.id, player.status];") ==
               json({"local:first", "PLAYING"});
    }));
    // In SINGLE_LOOP (three steps of the mode button on from LIST_LOOP) the end repeats the song.
    for (int i = 0; i < 3; ++i)
        program->eval("main", "document.querySelector('[data-role=play-mode]').click(); return true;");
    EXPECT_EQ(program->eval("main", std::string(page_stores) + "return queue.playMode;"), "SINGLE_LOOP");
    ASSERT_TRUE(eventually(
        [&] {
            return program->eval("main", std::string(page_stores) + "return player.currentTime;")
                       .get<double>() >= 3000;
        },
        10s));
    ASSERT_TRUE(eventually(
        [&] {
            return program->eval(
                       "main", std::string(page_stores) +
                                   "return [queue.playing.id, player.status, player.currentTime < 1500];") ==
                   json({"local:first", "PLAYING", true});
        },
        10s));

    // The stored queue and playing song survive in the configuration.
    EXPECT_TRUE(eventually([&] {
        std::ifstream config(sandbox.local_data() / ".config");
        std::string text((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
        return text.find("local:first") != std::string::npos;
    }));
}

// While paused the engine goes on reporting the same position; the page is sent it once and
// nothing more until it changes: a seek while paused is shown, and so is the resumed play.
TEST_F(PlaybackProgramTest, APausedSongIsReportedOnceUntilItsPositionChanges)
{
    sandbox.use_sound_server(pulse.environment().at("PULSE_SERVER"));
    auto music = sandbox.local_data() / "music";
    std::filesystem::create_directories(music);
    std::filesystem::rename(testing::make_tone(music, "wav", 8.0, 440), music / "long.wav");
    auto program = start_program(sandbox);
    ASSERT_FALSE(HasFailure());
    program->eval("main", R"(
        window.__reports = [];
        window.__CORVELIN__.listen('ontimeupdate', (payload) => window.__reports.push(payload.current_duration));
        return true;
    )");
    auto long_song = song("local:long", "long", music);
    long_song["duration"] = 8;
    play_first_of(*program, json::array({long_song}));
    auto reports = [&] { return program->eval("main", "return window.__reports;"); };
    ASSERT_TRUE(
        eventually([&] { return reports().size() >= 2 && reports().back().get<double>() >= 500; }, 10s));

    program->eval("main", "document.querySelector('[data-role=play-pause]').click(); return true;");
    ASSERT_TRUE(eventually([&] {
        return program->eval("main", std::string(page_stores) + "return player.status;") == "PAUSE";
    }));
    auto at_pause = reports().size();
    auto left_out = [&] { return program->request({{"op", "reports_left_out"}}).at("count").get<int>(); };
    auto left_before = left_out();
    // Three more of the engine's ticks have come to the window and been left out.
    ASSERT_TRUE(eventually([&] { return left_out() >= left_before + 3; }, 10s));
    auto held = reports();
    EXPECT_LE(held.size(), at_pause + 1) << held.dump();
    EXPECT_EQ(program->eval("main", std::string(page_stores) + "return player.currentTime;"), held.back());

    // A click in the middle of the track seeks there, still paused; the engine's report of the
    // new position reaches the page.
    program->eval("main", click_middle_of_track);
    ASSERT_TRUE(eventually([&] {
        auto now = reports();
        return now.size() > held.size() && now.back().get<double>() >= 3500 &&
               now.back().get<double>() < 4500;
    }));
    auto sought = reports().back();
    EXPECT_EQ(program->eval("main", std::string(page_stores) + "return [player.status, player.currentTime];"),
              json({"PAUSE", sought}));

    // Resumed, the position moves on in the page.
    program->eval("main", "document.querySelector('[data-role=play-pause]').click(); return true;");
    ASSERT_TRUE(
        eventually([&] { return reports().back().get<double>() >= sought.get<double>() + 500; }, 10s));
}

} // namespace
} // namespace corvelin::test
