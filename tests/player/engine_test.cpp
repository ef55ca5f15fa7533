// The engine end to end: build/corvelin-driver playing through a private
// PulseAudio daemon, with what reached the sink recorded from its monitor.

#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

namespace corvelin::testing {
namespace {

// Nests the fields under playWithFile; refer_duration defaults to JSON null, which the FileCase
// table uses when no reference length is given.
Json play_args(fs::path const& path, std::string const& id, double volume = 1.0,
               Json refer_duration = nullptr)
{
    return {{"playWithFile",
             {{"audio_path", path.string()},
              {"audio_id", id},
              {"volume", volume},
              {"refer_duration", refer_duration}}}};
}

// The shape shared by a play answer and an onstatuschange payload.
Json play_result(std::string const& status, std::string const& msg)
{
    return {{"play_status", status}, {"msg", msg}};
}

// Returns the first matching index, or lines.size() when nothing matches, so an absent event sorts
// after every present one and the order checks then fail.
std::size_t index_of(std::vector<DriverLine> const& lines, std::function<bool(Json const&)> const& matches)
{
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (matches(lines[i].value))
            return i;
    }
    return lines.size();
}

bool is_event(Json const& line, std::string const& name)
{
    // Lines without an event field compare as the empty string, so command answers never match a
    // name.
    return line.value("event", "") == name;
}

// Whether the engine's one playback stream is corked, as the server sees it.
bool stream_is_corked(bool corked)
{
    // The C locale keeps the Corked: label in English, and grep -q turns a match into exit status
    // 0; any sink input in the wanted state counts.
    return run_shell(std::string("LC_ALL=C pactl list sink-inputs | grep -q 'Corked: ") +
                     (corked ? "yes" : "no") + "'") == 0;
}

// Corking follows a command asynchronously, so this polls every 20 ms and gives up only once the
// timeout has passed.
bool corks_within(bool corked, std::chrono::milliseconds timeout)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!stream_is_corked(corked)) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class EngineTest : public ::testing::Test {
protected:
    // The fixture builds these members for each test, so every test starts a fresh server and an
    // empty media folder.
    PulseServer m_server;
    TemporaryDirectory m_media;
};

class FormatTest : public EngineTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(FormatTest, PlaysToItsEndOnTheDefaultDeviceWithEventsInOrder)
{
    auto file = make_tone(m_media.path(), GetParam(), 1.5);
    MonitorRecorder recorder(m_server, "sinkA", m_media.path() / "heard.raw");
    DriverSession driver(m_server.environment());

    auto answer = driver.call("play_with_file", play_args(file, "song-1"));
    EXPECT_EQ(answer.value["resolved"], play_result("PLAYING", "success"));
    // After onended, the extra pump collects lines still on their way before the order checks.
    ASSERT_TRUE(driver.wait_event("onended", 6s));
    driver.pump_for(1200ms);

    auto const& lines = driver.lines();
    auto metadata = index_of(lines, [](Json const& l) { return is_event(l, "onmetadata"); });
    auto start = index_of(lines, [](Json const& l) { return is_event(l, "onstart"); });
    auto status = index_of(lines, [](Json const& l) { return is_event(l, "onstatuschange"); });
    auto first_buffer = index_of(lines, [](Json const& l) { return is_event(l, "onbuffer"); });
    auto answered = index_of(lines, [](Json const& l) { return l.contains("resolved"); });
    // Expected order: metadata, then start, then the PLAYING status change, then the first buffer
    // report.
    EXPECT_LT(metadata, start);
    EXPECT_LT(start, status);
    EXPECT_LT(status, first_buffer);
    EXPECT_EQ(lines[start].value["payload"], "onstart");
    EXPECT_EQ(lines[status].value["payload"], play_result("PLAYING", "success"));

    std::vector<std::string> ramp;
    std::size_t last_buffer = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (is_event(lines[i].value, "onbuffer")) {
            ramp.push_back(lines[i].value["payload"].dump());
            last_buffer = i;
        }
    }
    // The buffer reports ramp from 0 to 1 in hundredths, 101 steps. Payloads are compared as
    // dumped JSON text, so the last must print as the integer 1 and 0.07 must print without
    // floating-point noise.
    ASSERT_EQ(ramp.size(), 101u);
    EXPECT_EQ(ramp[0], "0");
    EXPECT_EQ(ramp[1], "0.01");
    EXPECT_EQ(ramp[7], "0.07");
    EXPECT_EQ(ramp[100], "1");
    // Every buffer report comes before the answer to play_with_file.
    EXPECT_LT(last_buffer, answered);

    auto length = lines[metadata].value["payload"]["total_duration"].get<std::int64_t>();
    // total_duration is in milliseconds: 1.5 s of tone must give 1500 within 120, in every format.
    EXPECT_NEAR(length, 1500, 120);

    auto reports = driver.events("ontimeupdate");
    ASSERT_GE(reports.size(), 2u);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].value["payload"]["total_duration"], length);
        // Progress reports arrive at least 450 ms apart on the reader's clock, and each repeats
        // the metadata length.
        if (i > 0)
            EXPECT_GE((reports[i].at - reports[i - 1].at).count(), 450);
    }
    EXPECT_EQ(driver.events("onended").size(), 1u);
    EXPECT_EQ(driver.events("onended")[0].value["payload"], "onended");

    recorder.stop();
    // RMS over the whole recording of sinkA's monitor; above 0.03 counts as audible.
    EXPECT_GT(recorder.rms_all(), 0.03) << "nothing reached SinkA";
}

// Each format runs the same end-to-end check under its own name.
INSTANTIATE_TEST_SUITE_P(Formats, FormatTest, ::testing::Values("wav", "mp3", "flac", "m4a", "ogg"));

TEST_F(EngineTest, ResetStopsPlaybackAndReportsWithoutEnded)
{
    auto file = make_tone(m_media.path(), "wav", 3);
    DriverSession driver(m_server.environment());

    // A reset with nothing loaded answers null and only logs, so the answer stays the one line
    // read.
    EXPECT_EQ(driver.call("reset").value["resolved"], nullptr);
    EXPECT_NE(driver.log_text().find("不需要发出结束信号"), std::string::npos);
    EXPECT_TRUE(driver.lines().size() == 1) << "a reset of an empty sink sends nothing";

    driver.call("play_with_file", play_args(file, "song-1"));
    auto reset = driver.call("reset");
    EXPECT_EQ(reset.value["resolved"], nullptr);
    // from is the index of the reset answer; the search begins one line earlier, since the STOP
    // change may be written just before the answer.
    auto from = driver.lines().size() - 1;
    auto stopped = driver.wait_event("onstatuschange", 2s, from > 0 ? from - 1 : 0);
    // 3.5 s outlasts the rest of the 3 s tone, so an onended would show up here if the reset had
    // not suppressed it.
    driver.pump_for(3500ms);

    std::vector<DriverLine> after_reset;
    for (auto& line : driver.lines()) {
        if (line.at > reset.at)
            after_reset.push_back(line);
    }
    auto stop_index = index_of(driver.lines(), [](Json const& l) {
        return is_event(l, "onstatuschange") && l["payload"]["play_status"] == "STOP";
    });
    ASSERT_LT(stop_index, driver.lines().size());
    EXPECT_EQ(driver.lines()[stop_index].value["payload"], play_result("STOP", ""));
    for (auto& line : after_reset) {
        EXPECT_FALSE(is_event(line.value, "onended"));
        // Reports already in flight may trail the reset, but none may arrive 600 ms or more after
        // it.
        if (is_event(line.value, "ontimeupdate"))
            EXPECT_LT((line.at - reset.at).count(), 600) << "reports went on after the reset";
    }
    EXPECT_TRUE(driver.events("onended").empty());
    auto log = driver.log_text();
    EXPECT_NE(log.find("需要发出结束信号"), std::string::npos);
    // The stop empties the sink at once, so the run ends on the empty sink and the
    // progress thread then takes the STOP as its next event.
    EXPECT_NE(log.find("收到播放器事件:PlayEvent { play_status: STOP, total_duration: None }"),
              std::string::npos);
    // The status query answers STOP with message success, while the STOP change event carried an
    // empty message.
    EXPECT_EQ(driver.call("status").value["resolved"], play_result("STOP", "success"));
    (void)stopped;
}

TEST_F(EngineTest, PauseHoldsThePositionAndSilencesTheDevice)
{
    auto file = make_tone(m_media.path(), "flac", 3);
    MonitorRecorder recorder(m_server, "sinkA", m_media.path() / "heard.raw");
    DriverSession driver(m_server.environment());

    driver.call("play_with_file", play_args(file, "song-1"));
    auto paused = driver.call("play_or_pause");
    EXPECT_EQ(paused.value["resolved"], nullptr);
    // 1.6 s of pause leaves room for several progress reports that must all hold the same
    // position.
    driver.pump_for(1600ms);
    // Corking is checked once, with no polling, after the 1.6 s pump.
    EXPECT_EQ(driver.call("status").value["resolved"], play_result("PAUSE", "success"));
    // A paused engine leaves the sound server nothing to do.
    EXPECT_TRUE(stream_is_corked(true));
    auto resumed = driver.call("play_or_pause");
    driver.pump_for(100ms);
    EXPECT_TRUE(stream_is_corked(false));
    ASSERT_TRUE(driver.wait_event("onended", 5s));

    auto changes = driver.events("onstatuschange");
    // Three changes: PLAYING at the start, PAUSE, then PLAYING on resume; only the pause and
    // resume are checked here, both with empty messages.
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[1].value["payload"], play_result("PAUSE", ""));
    EXPECT_EQ(changes[2].value["payload"], play_result("PLAYING", ""));

    std::vector<Json> held;
    for (auto& report : driver.events("ontimeupdate")) {
        // Reports in the first 100 ms after the pause answer are left out; the rest up to the
        // resume must all show one position.
        if (report.at > paused.at + 100ms && report.at < resumed.at)
            held.push_back(report.value["payload"]["current_duration"]);
    }
    ASSERT_GE(held.size(), 2u);
    for (auto& position : held)
        EXPECT_EQ(position, held.front());

    recorder.stop();
    // Margins of 300 ms after the pause and 100 ms before the resume leave room for audio still
    // queued in the server.
    EXPECT_LT(recorder.rms_between(driver.time_of(paused) + 300ms, driver.time_of(resumed) - 100ms), 0.002);
    EXPECT_GT(recorder.rms_between(driver.time_of(resumed) + 300ms, driver.time_of(resumed) + 800ms), 0.03);
}

TEST_F(EngineTest, VolumeAppliesToWhatPlaysNow)
{
    auto file = make_tone(m_media.path(), "wav", 3.5);
    MonitorRecorder recorder(m_server, "sinkA", m_media.path() / "heard.raw");
    DriverSession driver(m_server.environment());

    // Playback starts at volume 0, so the stretch before set_volume must be close to silent and
    // the stretch after it audible.
    auto started = driver.call("play_with_file", play_args(file, "song-1", 0.0));
    auto louder = driver.call("set_volume", {{"val", 1}});
    EXPECT_EQ(louder.value["resolved"], nullptr);
    ASSERT_TRUE(driver.wait_event("onended", 5s));
    recorder.stop();

    // The window opens 800 ms before the play answer because sound can reach the sink before that
    // answer is read.
    EXPECT_LT(recorder.rms_between(driver.time_of(started) - 800ms, driver.time_of(louder) - 100ms), 0.001);
    EXPECT_GT(recorder.rms_between(driver.time_of(louder) + 300ms, driver.time_of(louder) + 1500ms), 0.03);
}

// The record takes any number, but the sound never goes past full scale, and
// what is not a finite number is silence.
TEST_F(EngineTest, VolumeIsHeldToFullScale)
{
    auto file = make_tone(m_media.path(), "wav", 1.5);
    MonitorRecorder recorder(m_server, "sinkA", m_media.path() / "heard.raw");
    DriverSession driver(m_server.environment());
    std::vector<std::pair<std::string, double>> heard;
    // Each volume is spliced into the request as raw text, so its exact spelling reaches the
    // engine rather than Json's formatting of a double.
    for (auto volume : {"1", "1500", "1.79e308", "-2"}) {
        // A reset before each play makes the measured sound come from that play alone.
        driver.call("reset");
        auto answer =
            driver.call("play_with_file",
                        Json::parse(R"({"playWithFile":{"audio_path":)" + Json(file.string()).dump() +
                                    R"(,"audio_id":"s","volume":)" + volume + R"(,"refer_duration":null}})"));
        EXPECT_TRUE(answer.value.contains("resolved")) << volume;
        // Measures the 700 ms before each answer, relying on sound reaching the sink before the
        // answer arrives.
        heard.emplace_back(volume,
                           recorder.rms_between(driver.time_of(answer) - 700ms, driver.time_of(answer)));
    }
    recorder.stop();
    auto full = heard[0].second;
    EXPECT_GT(full, 0.03);
    // 1500 must sound within 20% of volume 1 either way, showing it is held at full scale.
    EXPECT_LT(heard[1].second, full * 1.2) << "1500 is louder than full scale";
    EXPECT_GT(heard[1].second, full * 0.8);
    EXPECT_LT(heard[2].second, 0.002) << "a volume that is not finite is heard";
    EXPECT_LT(heard[3].second, 0.002) << "a negative volume is heard";
}

TEST_F(EngineTest, SeekMovesThePlaybackPosition)
{
    auto file = make_tone(m_media.path(), "mp3", 6);
    DriverSession driver(m_server.environment());

    auto started = driver.call("play_with_file", play_args(file, "song-1"));
    // The seek target is in milliseconds, 4000 into the 6 s track.
    auto sought = driver.call("seek", {{"val", 4000}});
    EXPECT_EQ(sought.value["resolved"], nullptr);
    auto ended = driver.wait_event("onended", 6s);
    ASSERT_TRUE(ended);
    // 6 s of audio, about 1 s played before the seek: it ends well before 6 s.
    EXPECT_LT((ended->at - started.at).count(), 3500);
    bool jumped = false;
    // At least one report after the seek must show 4000 ms or more.
    for (auto& report : driver.events("ontimeupdate")) {
        if (report.at > sought.at)
            jumped = jumped || report.value["payload"]["current_duration"].get<std::int64_t>() >= 4000;
    }
    EXPECT_TRUE(jumped);

    // Past the end, or with nothing playing: still answered with null.
    EXPECT_EQ(driver.call("seek", {{"val", 61500}}).value["resolved"], nullptr);
}

TEST_F(EngineTest, PlayWithoutResetQueuesBehindTheCurrentTrack)
{
    // Two 1.2 s tones, so each onended can be told apart by its timing.
    auto first = make_tone(m_media.path(), "wav", 1.2, 440);
    auto second = make_tone(m_media.path(), "wav", 1.2, 660);
    DriverSession driver(m_server.environment());

    auto one = driver.call("play_with_file", play_args(first, "song-1"));
    auto two = driver.call("play_with_file", play_args(second, "song-2"));
    // The second play is answered PLAYING at once even though it waits behind the first.
    EXPECT_EQ(two.value["resolved"], play_result("PLAYING", "success"));
    ASSERT_TRUE(driver.wait_event("onended", 5s));
    driver.pump_for(2000ms);

    EXPECT_EQ(driver.events("onmetadata").size(), 2u);
    auto ended = driver.events("onended");
    ASSERT_EQ(ended.size(), 2u);
    // Two onended events at least 900 ms apart show that the second track followed the first
    // instead of replacing it.
    EXPECT_GE((ended[1].at - ended[0].at).count(), 900) << "the second track must follow the first";
    (void)one;
}

TEST_F(EngineTest, ResetWhilePausedLetsTheNextTrackPlayAtOnce)
{
    auto file = make_tone(m_media.path(), "ogg", 2);
    MonitorRecorder recorder(m_server, "sinkA", m_media.path() / "heard.raw");
    DriverSession driver(m_server.environment());

    driver.call("play_with_file", play_args(file, "song-1"));
    driver.call("play_or_pause");
    // Reset while paused; the next play must not inherit the pause, so status is PLAYING and sound
    // reaches the sink before the answer.
    driver.call("reset");
    auto again = driver.call("play_with_file", play_args(file, "song-2"));
    EXPECT_EQ(driver.call("status").value["resolved"], play_result("PLAYING", "success"));
    ASSERT_TRUE(driver.wait_event("onended", 4s));
    recorder.stop();
    EXPECT_GT(recorder.rms_between(driver.time_of(again) - 700ms, driver.time_of(again)), 0.03);
}

// One row of the file table: kind chooses how the file is made. A non-null expected_rejection is
// the required rejection; otherwise expected_length is the exact total_duration in ms.
struct FileCase {
    std::string name;
    std::string kind; // "missing", "text" or a tone kind
    Json refer_duration;
    Json expected_rejection;          // null when the file plays
    std::int64_t expected_length = 0; // onmetadata's total_duration when it plays
};

// Lets gtest show a case by its name in failure output.
void PrintTo(FileCase const& c, std::ostream* out)
{
    *out << c.name;
}

class FileCaseTest : public EngineTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileCaseTest, AnswersAndLengths)
{
    auto const& c = GetParam();
    // The default path is never created, so the missing kind needs no setup.
    fs::path file = m_media.path() / "missing.wav";
    if (c.kind == "text") {
        file = m_media.path() / "notes.mp3";
        std::ofstream(file) << "these are not the samples you are looking for\n";
    } else if (c.kind == "fifo") {
        // Nobody ever writes to it: opening it for reading alone would wait for good.
        file = m_media.path() / "pipe.mp3";
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else if (c.kind == "stdin") {
        file = "/dev/stdin";
    } else if (c.kind != "missing") {
        file = make_tone(m_media.path(), c.kind, 1);
    }
    DriverSession driver(m_server.environment());
    auto answer = driver.call("play_with_file", play_args(file, "song-1", 1.0, c.refer_duration));
    if (!c.expected_rejection.is_null()) {
        EXPECT_EQ(answer.value["rejected"], c.expected_rejection);
        driver.pump_for(300ms);
        // Only the rejection answer is on record, which shows that no event was sent.
        EXPECT_EQ(driver.lines().size(), 1u) << "a failed start sends no event";
        EXPECT_EQ(driver.call("status").value["resolved"], play_result("STOP", "success"));
        return;
    }
    EXPECT_EQ(answer.value["resolved"], play_result("PLAYING", "success"));
    auto metadata = driver.events("onmetadata");
    ASSERT_EQ(metadata.size(), 1u);
    // The length must match exactly as an integer, both in onmetadata and in the first report.
    EXPECT_EQ(metadata[0].value["payload"], Json({{"total_duration", c.expected_length}}));
    auto reports = driver.events("ontimeupdate");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].value["payload"]["total_duration"], c.expected_length);
}

// The aac tones give 3660000 without a reference and 215000 with refer_duration 215, so the
// reference is taken as seconds times 1000. The wav row shows that a file's own 1 s length wins
// over the reference.
INSTANTIATE_TEST_SUITE_P(
    Files, FileCaseTest,
    ::testing::Values(FileCase{"missing", "missing", nullptr, play_result("ERR", "file not found")},
                      FileCase{"not_audio", "text", nullptr, play_result("ERR", "解码失败")},
                      FileCase{"fifo", "fifo", nullptr, play_result("ERR", "file not found")},
                      FileCase{"standard_input", "stdin", nullptr, play_result("ERR", "file not found")},
                      FileCase{"no_length_no_reference", "aac", nullptr, nullptr, 3660000},
                      FileCase{"no_length_with_reference", "aac", 215, nullptr, 215000},
                      FileCase{"stated_length_wins", "wav", 215, nullptr, 1000}),
    [](auto const& info) { return info.param.name; });

TEST_F(EngineTest, ChangeDeviceMovesOutputAndUnknownNamesLeaveNone)
{
    auto file = make_tone(m_media.path(), "wav", 3);
    MonitorRecorder on_b(m_server, "sinkB", m_media.path() / "heard-b.raw");
    DriverSession driver(m_server.environment());

    // Matches the raw answer text, so the key order and layout are checked, not only the values.
    EXPECT_NE(driver.call("dev_list")
                  .text.find(R"("resolved":{"device_list":["SinkA","SinkB"],"cur_device":"SinkA"})"),
              std::string::npos);
    driver.call("play_with_file", play_args(file, "song-1"));
    // Switching while playing ends the playback: one ondevicechange with payload 0, no further
    // reports, and status STOP.
    auto switched = driver.call("change_dev", {{"dev", "SinkB"}});
    EXPECT_EQ(switched.value["resolved"], nullptr);
    driver.pump_for(1200ms);

    auto changes = driver.events("ondevicechange");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].value["payload"], 0);
    for (auto& report : driver.events("ontimeupdate"))
        EXPECT_LT((report.at - switched.at).count(), 600) << "reports went on after the switch";
    EXPECT_EQ(driver.call("status").value["resolved"], play_result("STOP", "success"));
    EXPECT_EQ(driver.call("dev_list").value["resolved"]["cur_device"], "SinkB");
    // The log must show the DESTORY player event that the switch causes.
    EXPECT_NE(driver.log_text().find("PlayEvent { play_status: DESTORY, total_duration: None }"),
              std::string::npos);

    // The same name again changes nothing.
    driver.call("change_dev", {{"dev", "SinkB"}});
    auto replay = driver.call("play_with_file", play_args(file, "song-2"));
    EXPECT_EQ(replay.value["resolved"], play_result("PLAYING", "success"));
    driver.call("reset");
    EXPECT_EQ(driver.events("ondevicechange").size(), 1u);
    on_b.stop();
    // The replay is heard on SinkB, the device just chosen.
    EXPECT_GT(on_b.rms_between(driver.time_of(replay) - 700ms, driver.time_of(replay)), 0.03);

    // A name no endpoint has: no event, and no output afterwards.
    driver.call("change_dev", {{"dev", "sinka"}});
    // sinka differs from SinkA only in letter case, so names must match exactly; the result is no
    // change event, an error status and a null cur_device.
    driver.pump_for(200ms);
    EXPECT_EQ(driver.events("ondevicechange").size(), 1u);
    EXPECT_EQ(driver.call("status").value["resolved"], play_result("ERR", "未找到可用的音频设备"));
    EXPECT_EQ(driver.call("dev_list").value["resolved"]["cur_device"], nullptr);
}

// The output goes while a track plays: its reports end with it, and the next
// track's reports start from its own beginning.
TEST_F(EngineTest, LosingTheOutputEndsTheReportsAndTheNextTrackStartsAfresh)
{
    auto file = make_tone(m_media.path(), "wav", 4);
    DriverSession driver(m_server.environment());

    driver.call("play_with_file", play_args(file, "song-1"));
    driver.pump_for(700ms);
    // A name that no device has takes the output away in the middle of the track.
    auto lost = driver.call("change_dev", {{"dev", "no such device"}});
    driver.pump_for(1500ms);
    EXPECT_EQ(driver.call("status").value["resolved"], play_result("ERR", "未找到可用的音频设备"));
    for (auto& report : driver.events("ontimeupdate"))
        EXPECT_LT((report.at - lost.at).count(), 600) << "reports went on without an output";

    // After SinkA is chosen again, the new track's first report must be under 1200 ms, counted
    // from its own start rather than carried over.
    driver.call("change_dev", {{"dev", "SinkA"}});
    auto again = driver.call("play_with_file", play_args(file, "song-2"));
    driver.pump_for(2200ms);
    std::vector<DriverLine> reports;
    for (auto& report : driver.events("ontimeupdate")) {
        if (report.at > again.at - 1500ms)
            reports.push_back(report);
    }
    ASSERT_GE(reports.size(), 3u);
    EXPECT_LT(reports[0].value["payload"]["current_duration"].get<std::int64_t>(), 1200);
}

// The first track of a fresh engine: its reports follow what reached the sink
// (matched by the recorded tone, not by the clock, since a fresh monitor's
// first samples arrive late), about 500 ms apiece, and "onended" follows the
// audible end. Reports are taken at the time the engine sent them (the
// driver's stamp), not when this process got round to reading them.
TEST_F(EngineTest, ReportsAndTheEndFollowTheAudibleSoundFromTheFirstTrack)
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    auto file = make_tone(m_media.path(), "wav", 3);
    MonitorRecorder recorder(m_server, "sinkA", m_media.path() / "heard.raw");
    DriverSession driver(m_server.environment());

    // Taken just before the send, so the search for the onset below has a fixed anchor.
    auto sent = std::chrono::steady_clock::now();
    driver.send("play_with_file", play_args(file, "song-1"));
    auto ended = driver.wait_event("onended", 8s);
    ASSERT_TRUE(ended);
    driver.pump_for(300ms);
    recorder.stop();

    auto sounding = [&](std::chrono::steady_clock::time_point at) {
        return recorder.rms_between(at, at + 10ms) > 0.05;
    };
    // Scans 10 ms windows from 3 s before the send to 5 s after it for the first one above 0.05
    // RMS.
    auto onset = sent - 3s;
    while (!sounding(onset) && onset < sent + 5s)
        onset += 10ms;
    ASSERT_LT(onset, sent + 5s) << "nothing reached SinkA";
    auto end = onset;
    // The end is the first quiet window after the onset; the 3 s tone must sound for 3000 ms
    // within 100.
    while (sounding(end))
        end += 10ms;
    EXPECT_NEAR(duration_cast<milliseconds>(end - onset).count(), 3000, 100);

    auto reports = driver.events("ontimeupdate");
    ASSERT_GE(reports.size(), 5u);
    // The driver's clock starts before ours by a constant; a line is read at its stamp plus that
    // offset plus however late it was read, so the least difference is the offset.
    auto stamp = [](DriverLine const& line) { return milliseconds(line.value["ms"].get<std::int64_t>()); };
    // Begins with onended's gap and keeps the smallest over all reports. For example, a line
    // stamped 1000 and read at 5040 gives 4040; one stamped 1500 and read at 5530 gives 4030, so
    // the offset is 4030.
    auto offset = driver.time_of(*ended) - stamp(*ended);
    for (auto& report : reports)
        offset = std::min(offset, driver.time_of(report) - stamp(report));
    auto sent_at = [&](DriverLine const& line) { return offset + stamp(line); };

    std::int64_t previous = -1;
    auto previous_sent = sent_at(reports.front());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        auto position = reports[i].value["payload"]["current_duration"].get<std::int64_t>();
        auto heard = duration_cast<milliseconds>(sent_at(reports[i]) - onset).count();
        // Reports sent 2900 ms or more after the onset, inside the tone's last 100 ms, are not
        // checked.
        if (heard >= 2900)
            break;
        // The position must match the time heard since the onset within 150 ms; a report sent
        // before the sound began is compared with 0.
        EXPECT_NEAR(position, std::max<std::int64_t>(heard, 0), 150) << "report " << i;
        if (previous >= 0) {
            // A report comes a period after the one before (a loaded machine may wake the
            // reporter late, never early), and the position only moves on.
            auto between = duration_cast<milliseconds>(sent_at(reports[i]) - previous_sent).count();
            EXPECT_GE(between, 490) << "report " << i;
            EXPECT_GT(position, previous) << "report " << i;
        }
        previous = position;
        previous_sent = sent_at(reports[i]);
    }
    // onended must be sent within 300 ms of the audible end.
    EXPECT_NEAR(duration_cast<milliseconds>(sent_at(*ended) - end).count(), 0, 300)
        << "onended away from the audible end";
}

// Nothing to play costs the sound server nothing: the stream is corked before
// the first track, after a reset and once a track has been heard to its end.
TEST_F(EngineTest, TheStreamIsCorkedWhileNothingPlays)
{
    auto file = make_tone(m_media.path(), "wav", 2.5);
    DriverSession driver(m_server.environment());
    // One command is handled before the first check, with no track ever played.
    driver.call("status");
    EXPECT_TRUE(corks_within(true, 3s)) << "corked before the first track";

    driver.call("play_with_file", play_args(file, "song-1"));
    // Checked once, with no polling, right after the play answer.
    EXPECT_TRUE(stream_is_corked(false)) << "corked while playing";
    driver.call("reset");
    EXPECT_TRUE(corks_within(true, 1s)) << "still uncorked after a reset";

    auto again = driver.call("play_with_file", play_args(file, "song-2"));
    EXPECT_TRUE(stream_is_corked(false));
    ASSERT_TRUE(driver.wait_event("onended", 5s));
    EXPECT_TRUE(corks_within(true, 1s)) << "still uncorked after the end";
    (void)again;
}

// A pause in the last moments of a track, with its rest already handed to the
// server, holds the end: "onended" comes only after the resume, once the rest
// has been heard.
TEST_F(EngineTest, APauseNearTheEndHoldsTheEnd)
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    auto file = make_tone(m_media.path(), "wav", 3);
    MonitorRecorder recorder(m_server, "sinkA", m_media.path() / "heard.raw");
    DriverSession driver(m_server.environment());

    driver.call("play_with_file", play_args(file, "song-1"));
    // True once any report so far shows a position at or past the given milliseconds.
    auto past = [&](std::int64_t position) {
        for (auto& report : driver.events("ontimeupdate")) {
            if (report.value["payload"]["current_duration"].get<std::int64_t>() >= position)
                return true;
        }
        return false;
    };
    // Pumps in 50 ms steps, for up to 5 s, until a report passes 2400 ms of the 3000 ms tone.
    for (int wait = 0; wait < 100 && !past(2400); ++wait)
        driver.pump_for(50ms);
    ASSERT_TRUE(past(2400)) << "no report past 2.4 s";
    // A further 150 ms places the pause in the track's last few hundred milliseconds.
    driver.pump_for(150ms);
    ASSERT_TRUE(driver.events("onended").empty()) << "the track ended before the pause";
    auto paused = driver.call("play_or_pause");
    driver.pump_for(1500ms);
    EXPECT_TRUE(driver.events("onended").empty()) << "onended during the pause";
    auto held = driver.events("ontimeupdate").back().value["payload"]["current_duration"].get<std::int64_t>();
    // The part of the 3000 ms tone still to come; for example, a held position of 2600 leaves 400,
    // and onended must follow the resume by about that much.
    auto left = 3000 - held;

    auto resumed = driver.call("play_or_pause");
    auto ended = driver.wait_event("onended", 4s);
    ASSERT_TRUE(ended);
    driver.pump_for(500ms);
    recorder.stop();
    EXPECT_NEAR(duration_cast<milliseconds>(ended->at - resumed.at).count(), left, 250)
        << "the end did not wait for the rest after the resume";
    EXPECT_LT(recorder.rms_between(driver.time_of(paused) + 100ms, driver.time_of(resumed)), 0.002);
    // With 200 ms or less left, the window from 50 ms to left minus 100 ms after the resume would
    // be too short or empty, so the check is skipped.
    if (left > 200) {
        EXPECT_GT(recorder.rms_between(driver.time_of(resumed) + 50ms,
                                       driver.time_of(resumed) + milliseconds(left - 100)),
                  0.03)
            << "the rest was not heard after the resume";
    }
}

TEST(EngineWithoutSoundServer, AnswersThatNoDeviceIsAvailable)
{
    TemporaryDirectory home;
    // The client is pointed at a socket that does not exist, and both home folders at an empty
    // directory, so no sound server can be reached.
    std::map<std::string, std::string> environment = {
        {"PULSE_SERVER", "unix:" + (home.path() / "no-such-socket").string()},
        {"HOME", home.path().string()},
        {"XDG_RUNTIME_DIR", home.path().string()},
    };
    DriverSession driver(environment);
    auto no_device = play_result("ERR", "未找到可用的音频设备");
    auto file = home.path() / "a.wav";

    struct Case {
        std::string command;
        Json args;
        std::string outcome;
        Json value;
    };
    // Play and reset are rejected with the no-device result, status resolves to it, and the other
    // commands resolve to null or an empty device list.
    std::vector<Case> cases = {
        {"play_with_file", play_args(file, "song-1"), "rejected", no_device},
        {"status", Json::object(), "resolved", no_device},
        {"reset", Json::object(), "rejected", no_device},
        {"play_or_pause", Json::object(), "resolved", nullptr},
        {"set_volume", {{"val", 0.5}}, "resolved", nullptr},
        {"seek", {{"val", 1000}}, "resolved", nullptr},
        {"dev_list", Json::object(), "resolved", Json::parse(R"({"device_list":[],"cur_device":null})")},
        {"change_dev", {{"dev", "SinkA"}}, "resolved", nullptr},
    };
    for (auto& c : cases) {
        auto answer = driver.call(c.command, c.args);
        ASSERT_TRUE(answer.value.contains(c.outcome)) << c.command << ": " << answer.value.dump();
        EXPECT_EQ(answer.value[c.outcome], c.value) << c.command;
    }
    EXPECT_NE(driver.call("dev_list").text.find(R"("resolved":{"device_list":[],"cur_device":null})"),
              std::string::npos);
    // No status change event may appear in this state, and the driver must exit with status 0.
    driver.pump_for(200ms);
    EXPECT_EQ(driver.events("onstatuschange").size(), 0u);
    EXPECT_EQ(driver.finish(), 0);
}

} // namespace
} // namespace corvelin::testing
