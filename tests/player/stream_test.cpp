// Streams that play while they download, the pre-cache worker and the
// default-device watcher, against a loopback HTTP server and a private
// PulseAudio daemon.

#include "http_file_server.h"
#include "test_support.h"

#include "player/cache_file.h"
#include "player/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <utility>

namespace corvelin::testing {
namespace {

using player::PlayStatus;

// The threshold steps from 1 MiB to 2, 3 and 4 MiB at 52'428'800, 83'886'080 and 104'857'600
// bytes, which are 50, 80 and 100 MiB. Each pair checks the last size below a step and the first
// size at it, and UINT64_MAX shows that 4 MiB is the ceiling.
TEST(StreamThreshold, GrowsWithTheFileSize)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 1'048'576},          {52'428'799, 1'048'576},  {52'428'800, 2'097'152},  {83'886'079, 2'097'152},
        {83'886'080, 3'145'728}, {104'857'599, 3'145'728}, {104'857'600, 4'194'304}, {UINT64_MAX, 4'194'304},
    };
    for (auto [size, threshold] : cases)
        EXPECT_EQ(player::start_threshold(size), threshold) << size;
}

TEST(CacheFolder, OnlyPathsBelowTheCacheFolderCount)
{
    TemporaryDirectory root;
    auto cache = root.path() / "caches" / "audios";
    fs::create_directories(cache);
    // This link inside the cache folder leads back to the root, so a path through it is expected
    // to count as outside even though its text begins with the cache path.
    fs::create_symlink(root.path(), cache / "escape");
    struct Case {
        fs::path path;
        bool inside;
    };
    // Only paths strictly below the folder count, even through folders not yet created. The folder
    // itself, a relative path, and any path whose ".." climbs out of the folder are refused.
    std::vector<Case> cases = {
        {cache / "song.flac", true},
        {cache / "new" / "folder" / "song.flac", true},
        {cache / ".." / "song.flac", false},
        {cache / "new" / ".." / ".." / "lyrics" / "x", false},
        {cache, false},
        {cache / "escape" / "song.flac", false},
        {"relative/song.flac", false},
        {"/etc/passwd", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(player::is_inside(c.path, cache), c.inside) << c.path;
}

// Held through a shared_ptr that each callback copies, so a callback running on a fetch thread
// still writes into live storage. Every access takes the mutex.
struct RecordedStatus {
    std::mutex mutex;
    std::vector<std::pair<PlayStatus, std::string>> statuses;
    std::vector<float> fractions;
};

class StreamSourceTest : public ::testing::Test {
protected:
    // No fetch may outlive its test: it would write into a removed folder, and one still loading the
    // decoder while the process exits makes the loader run library constructors a second time.
    void TearDown() override
    {
        for (auto const& fetch : m_fetches)
            EXPECT_TRUE(fetch_gone(fetch)) << "a fetch task outlived its test";
    }

    std::unique_ptr<player::StreamSource> open(std::string const& path, std::uint64_t size)
    {
        // The cache file is named after the URL path without its leading slash plus ".cache", so
        // "/file" becomes file.cache. m_cache is also passed as the folder that any cache path
        // must lie inside.
        return open({m_server.url(path), m_cache / (path.substr(1) + ".cache"), size, m_cache});
    }

    std::unique_ptr<player::StreamSource> open(player::StreamRequest const& request)
    {
        auto recorded = m_recorded;
        auto source = player::StreamSource::create(
            request,
            [recorded](PlayStatus status, std::optional<std::string> message) {
                std::lock_guard lock(recorded->mutex);
                recorded->statuses.push_back({status, message.value_or("")});
            },
            [recorded](float fraction) {
                std::lock_guard lock(recorded->mutex);
                recorded->fractions.push_back(fraction);
            },
            *runtime::TaskRuntime::shared());
        // Only a weak pointer is kept, so TearDown can see each fetch release its buffer without
        // this list keeping it alive.
        m_fetches.push_back(source->buffer());
        return source;
    }

    std::string read_all(player::StreamSource& source)
    {
        std::string bytes;
        std::vector<std::uint8_t> chunk(70000);
        // A read that returns 0 is taken as the end of the stream and ends the loop.
        while (auto count = source.read(chunk.data(), chunk.size()))
            bytes.append(reinterpret_cast<char const*>(chunk.data()), count);
        return bytes;
    }

    // Waits until the fetch task is gone: it holds the buffer to its very end, after any cache
    // file is written or removed.
    static bool fetch_gone(std::weak_ptr<player::StreamBuffer> const& buffer)
    {
        return wait_until([&] { return buffer.expired(); });
    }

    static std::string pattern(std::size_t size)
    {
        std::string body(size, '\0');
        // The byte at i depends only on i*7919 modulo 2048, so the pattern repeats every 2048
        // bytes. A chunk that is misplaced by any other distance shows up as a mismatch.
        for (std::size_t i = 0; i < size; ++i)
            body[i] = static_cast<char>((i * 7919) >> 3);
        return body;
    }

    TemporaryDirectory m_root;
    fs::path m_cache = m_root.path() / "audios";
    HttpFileServer m_server;
    std::shared_ptr<RecordedStatus> m_recorded = std::make_shared<RecordedStatus>();
    std::vector<std::weak_ptr<player::StreamBuffer>> m_fetches;
};

TEST_F(StreamSourceTest, ReadsEveryByteInOrderWhileTheDownloadRunsBehind)
{
    auto body = pattern(600'000);
    // The reader is expected to outrun this route, as the PENDING checks below require.
    m_server.add("/slow", {body, 200, 2'000'000, 16384});
    auto source = open("/slow", body.size());

    std::vector<std::uint8_t> first(1000);
    ASSERT_EQ(source->read(first.data(), first.size()), 1000u);
    // Back to the start, as a decoder does after probing: the bytes must be the same.
    ASSERT_EQ(source->seek(0, decode::SeekOrigin::Start), 0u);
    auto all = read_all(*source);
    EXPECT_EQ(all, body);
    EXPECT_EQ(source->read(first.data(), first.size()), 0u) << "at the size a read ends at once";

    std::lock_guard lock(m_recorded->mutex);
    ASSERT_FALSE(m_recorded->statuses.empty());
    // The reader outran the download: each wait is "PENDING" (past the start), then "PLAYING".
    bool saw_pending = false;
    for (std::size_t i = 0; i < m_recorded->statuses.size(); ++i) {
        auto [status, message] = m_recorded->statuses[i];
        EXPECT_EQ(message, "");
        if (status == PlayStatus::Pending) {
            saw_pending = true;
            ASSERT_LT(i + 1, m_recorded->statuses.size());
            EXPECT_EQ(m_recorded->statuses[i + 1].first, PlayStatus::Playing);
        }
    }
    EXPECT_TRUE(saw_pending);
    ASSERT_FALSE(m_recorded->fractions.empty());
    // The last fraction reported is exactly 1, and no fraction is below the one before it.
    EXPECT_EQ(m_recorded->fractions.back(), 1.0f);
    for (std::size_t i = 1; i < m_recorded->fractions.size(); ++i)
        EXPECT_GE(m_recorded->fractions[i], m_recorded->fractions[i - 1]);
}

TEST_F(StreamSourceTest, SeeksMeasureFromTheFileSizeAndRefuseNegativePositions)
{
    auto body = pattern(200'000);
    // As in CommandsDuringAStallAnswerPromptly, this route stalls for good, here after 100'000
    // bytes. A read past what has arrived can therefore only end through cancel().
    m_server.add("/file", {body, 200, 0, 16384, 100'000, std::chrono::milliseconds(0)});
    auto source = open("/file", body.size());
    struct Case {
        std::int64_t offset;
        decode::SeekOrigin origin;
        std::optional<std::uint64_t> expected;
    };
    // End measures from the stated size of 200'000, not from what has downloaded, so -10 gives
    // 199'990 and -300'000 is refused. A refused seek leaves the position unchanged: from 5, -6
    // fails and -5 reaches 0, where -1 fails. A seek past the size is allowed. Adding INT64_MAX a
    // second time overflows 64 bits, so the last case is refused.
    std::vector<Case> cases = {
        {0, decode::SeekOrigin::End, 200'000},
        {-10, decode::SeekOrigin::End, 199'990},
        {-300'000, decode::SeekOrigin::End, std::nullopt},
        {5, decode::SeekOrigin::Start, 5},
        {-6, decode::SeekOrigin::Current, std::nullopt},
        {-5, decode::SeekOrigin::Current, 0},
        {-1, decode::SeekOrigin::Current, std::nullopt},
        {900'000, decode::SeekOrigin::Start, 900'000},
        {INT64_MAX, decode::SeekOrigin::Current, 900'000ull + INT64_MAX},
        {INT64_MAX, decode::SeekOrigin::Current, std::nullopt},
    };
    for (auto& c : cases)
        EXPECT_EQ(source->seek(c.offset, c.origin), c.expected) << c.offset;

    // Past the size: the end of the stream, without waiting for a stalled server.
    std::vector<std::uint8_t> chunk(100);
    EXPECT_EQ(source->read(chunk.data(), chunk.size()), 0u);
    // Ten bytes before the end lies well past the 100'000 bytes the stalled server sends, so the
    // read below has to wait.
    source->seek(199'990, decode::SeekOrigin::Start);
    auto pending = [&] {
        std::lock_guard lock(m_recorded->mutex);
        return std::count_if(m_recorded->statuses.begin(), m_recorded->statuses.end(),
                             [](auto const& status) { return status.first == PlayStatus::Pending; });
    };
    // Counted before the read, so the canceller reacts only to the PENDING that this read reports.
    auto const pending_before = pending();
    std::atomic<bool> cancelled = false;
    std::thread canceller([&] {
        // The read reports "PENDING" under the buffer's lock, which it gives up only to wait and
        // which cancel() takes: the cancel comes while the read waits.
        wait_until([&] { return pending() > pending_before; });
        cancelled = true;
        source->cancel();
    });
    EXPECT_EQ(source->read(chunk.data(), chunk.size()), 0u) << "a cancelled read gives the end";
    // cancelled is set before cancel() is called, so a true value here shows that the read
    // returned because of the cancel and not on its own.
    EXPECT_TRUE(cancelled) << "the read came back before the cancel";
    canceller.join();
}

// readable is how many bytes reading to the end yields. statuses lists the ERR reports expected,
// and is empty when the download ends without an error.
struct EndCase {
    std::string name;
    Route route;
    std::size_t size;
    std::size_t readable;
    std::vector<PlayStatus> statuses;
};

void PrintTo(EndCase const& c, std::ostream* out)
{
    *out << c.name;
}

class StreamEndTest : public StreamSourceTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(StreamEndTest, AReaderLearnsThatTheDownloadEndedAndNoCacheFileIsLeft)
{
    auto const& c = GetParam();
    auto route = c.route;
    // The body is refilled with the pattern at the same length, so the case table only needs to
    // set a size.
    route.body = pattern(c.route.body.size());
    m_server.add("/file", route);
    auto source = open("/file", c.size);
    auto bytes = read_all(*source);
    EXPECT_EQ(bytes.size(), c.readable);
    std::weak_ptr<player::StreamBuffer> buffer = source->buffer();
    source.reset();
    ASSERT_TRUE(fetch_gone(buffer));
    EXPECT_FALSE(fs::exists(m_cache / "file.cache"));
    EXPECT_TRUE(!fs::exists(m_cache) || fs::is_empty(m_cache)) << "no temporary file stays behind";
    std::lock_guard lock(m_recorded->mutex);
    std::vector<PlayStatus> errors;
    for (auto& [status, message] : m_recorded->statuses) {
        if (status == PlayStatus::Err) {
            errors.push_back(status);
            // Both the 403 and the 404 case carry this same message.
            EXPECT_EQ(message, "由于网盘限制，您被风控了，请稍后再试");
        }
    }
    EXPECT_EQ(errors, c.statuses);
    for (float fraction : m_recorded->fractions)
        EXPECT_TRUE(fraction >= 0.0f && fraction <= 1.0f) << fraction;
}

// The 403 and 404 cases read nothing and report one ERR each. closed_early yields 120'000 of its
// 300'000 bytes. A body shorter than stated yields its 50'000 bytes, a longer one is cut at the
// stated 20'000, and a stated size of zero reads nothing. None of these four reports an error.
INSTANTIATE_TEST_SUITE_P(
    Ends, StreamEndTest,
    ::testing::Values(EndCase{"refused", {std::string(1000, 'x'), 403}, 1000, 0, {PlayStatus::Err}},
                      EndCase{"closed_early",
                              {std::string(300'000, 'x'), 200, 0, 16384, {}, {}, 120'000},
                              300'000,
                              120'000,
                              {}},
                      EndCase{"shorter_than_stated", {std::string(50'000, 'x')}, 80'000, 50'000, {}},
                      EndCase{"longer_than_stated", {std::string(50'000, 'x')}, 20'000, 20'000, {}},
                      EndCase{"stated_size_zero", {std::string(5'000, 'x')}, 0, 0, {}},
                      EndCase{"unreachable", {std::string(10, 'x'), 404}, 10, 0, {PlayStatus::Err}}),
    [](auto const& info) { return info.param.name; });

TEST_F(StreamSourceTest, AWholeDownloadIsCachedByteForByteInFoldersThatDidNotExist)
{
    auto body = read_file(make_tone(m_root.path(), "wav", 2).string());
    // A real tone file is used and compared byte for byte, because the cache must hold the
    // download unchanged.
    m_server.add("/deep", {body, 200, 3'000'000});
    // Neither "a" nor "b" exists beforehand, so the cache write has to create both folders.
    player::StreamRequest request{m_server.url("/deep"), m_cache / "a" / "b" / "song.flac", body.size(),
                                  m_cache};
    auto source = open(request);
    EXPECT_EQ(read_all(*source), body);
    // The cache file can appear after the last read returns, so the test polls for it.
    EXPECT_TRUE(wait_until([&] { return fs::exists(request.cache_path); }));
    EXPECT_EQ(read_file(request.cache_path), body);

    // A path outside the cache folder is refused, whatever the request says.
    m_server.add("/outside", {body});
    player::StreamRequest outside{m_server.url("/outside"), m_root.path() / "elsewhere.flac", body.size(),
                                  m_cache};
    auto other = open(outside);
    EXPECT_EQ(read_all(*other).size(), body.size());
    // Dropped only once the download is complete, so that it does not stop before its cache file.
    auto other_buffer = other->buffer();
    {
        std::unique_lock lock(other_buffer->mutex);
        ASSERT_TRUE(other_buffer->changed.wait_for(lock, 30s, [&] { return other_buffer->finished; }));
    }
    // After the exchange only a weak pointer is left here, so only the fetch task can still keep
    // the buffer alive.
    std::weak_ptr<player::StreamBuffer> fetching = std::exchange(other_buffer, nullptr);
    other.reset();
    ASSERT_TRUE(fetch_gone(fetching));
    // The reads worked in full, yet nothing was written at the refused path.
    EXPECT_FALSE(fs::exists(outside.cache_path));
}

Json stream_args(std::string const& url, fs::path const& cache_path, std::uint64_t size,
                 std::string const& id)
{
    // The fields sit under "playWithStream" as the page sends them, with a fixed platform, full
    // volume and no reference duration.
    return {{"playWithStream",
             {{"url", url},
              {"cache_path", cache_path.string()},
              {"play_platform", "ALIYUN_DRIVE"},
              {"size", size},
              {"audio_id", id},
              {"volume", 1},
              {"refer_duration", nullptr}}}};
}

Json play_result(std::string const& status, std::string const& msg)
{
    return {{"play_status", status}, {"msg", msg}};
}

class DriverStreamTest : public ::testing::Test {
protected:
    std::map<std::string, std::string> environment() const
    {
        // The driver talks to the private PulseAudio daemon and keeps its data in a temporary
        // folder. cache_path spells out where the driver is expected to put its audio cache inside
        // that folder.
        auto env = m_pulse.environment();
        env["XDG_DATA_HOME"] = m_data.path().string();
        return env;
    }
    fs::path cache_path(std::string const& name) const
    {
        return m_data.path() / "app.corvelin" / "caches" / "audios" / name;
    }

    PulseServer m_pulse;
    TemporaryDirectory m_media;
    TemporaryDirectory m_data;
    HttpFileServer m_server;
};

TEST_F(DriverStreamTest, AStreamPlaysThroughAStallIsHeardWholeAndIsCached)
{
    auto file = make_dense_wav(m_media.path(), 3);
    auto body = read_file(file.string());
    // The server pauses for 3 s after 1'500'000 bytes. That is past the 1 MiB start threshold of a
    // small file, so playback starts first and then runs dry during the pause.
    m_server.add("/song.wav", {body, 200, 0, 16384, 1'500'000, 3000ms});
    // Records what reaches sinkA's monitor, so loudness can be measured at chosen times.
    MonitorRecorder recorder(m_pulse, "sinkA", m_media.path() / "heard.raw");
    DriverSession driver(environment());

    auto answer = driver.call("play_with_stream", stream_args(m_server.url("/song.wav"),
                                                              cache_path("song.wav"), body.size(), "song-1"));
    // The call answers PENDING at once; the real start comes later as onstart.
    EXPECT_EQ(answer.value["resolved"], play_result("PENDING", "success"));
    auto started = driver.wait_event("onstart", 5s);
    ASSERT_TRUE(started);
    auto ended = driver.wait_event("onended", 10s);
    ASSERT_TRUE(ended);
    recorder.stop();

    // Start events in order, then the reader ran dry at the stall and went on.
    std::vector<std::string> order;
    // Only these three event kinds are kept. A status change carries its payload, so the order can
    // be compared as text.
    for (auto& line : driver.lines()) {
        auto name = line.value.value("event", "");
        if (name == "onmetadata" || name == "onstart" || name == "onstatuschange")
            order.push_back(name + (name == "onstatuschange" ? ":" + line.value["payload"].dump() : ""));
    }
    ASSERT_GE(order.size(), 5u);
    EXPECT_EQ(order[0], "onmetadata");
    EXPECT_EQ(order[1], "onstart");
    EXPECT_EQ(order[2], R"(onstatuschange:{"msg":"success","play_status":"PLAYING"})");
    EXPECT_EQ(order[3], R"(onstatuschange:{"msg":"","play_status":"PENDING"})");
    EXPECT_EQ(order[4], R"(onstatuschange:{"msg":"","play_status":"PLAYING"})");
    auto metadata = driver.events("onmetadata");
    // The duration is in milliseconds: the 3 s file reports about 3000.
    EXPECT_NEAR(metadata[0].value["payload"]["total_duration"].get<double>(), 3000, 50);

    auto buffers = driver.events("onbuffer");
    ASSERT_FALSE(buffers.empty());
    // The last buffer fraction reported is 1, meaning the whole file arrived.
    EXPECT_EQ(buffers.back().value["payload"], 1);
    // Three seconds of sound and the stall: the end comes after both.
    EXPECT_GE((ended->at - started->at).count(), 3000 + 1000);
    // Sound is heard soon after the start and shortly before the end, so the audio on both sides
    // of the stall reached the device.
    EXPECT_GT(recorder.rms_between(driver.time_of(*started) + 200ms, driver.time_of(*started) + 700ms), 0.03);
    EXPECT_GT(recorder.rms_between(driver.time_of(*ended) - 1000ms, driver.time_of(*ended) - 300ms), 0.03);

    // Logged once the cache file is in place.
    EXPECT_TRUE(wait_until([&] { return driver.log_text().find("当前歌曲缓存完毕") != std::string::npos; }));
    EXPECT_EQ(read_file(cache_path("song.wav").string()), body);
    // A single request shows that the cache file comes from the same download that was played, not
    // from a second fetch.
    EXPECT_EQ(m_server.requests("/song.wav"), 1u);
}

TEST_F(DriverStreamTest, ARefusedStreamReportsTheDriveAndLeavesNoFile)
{
    // A 403 answer gets the ERR message that the stream tests expect for a refused drive request.
    m_server.add("/song.wav", {"no", 403});
    DriverSession driver(environment());
    driver.call("play_with_stream",
                stream_args(m_server.url("/song.wav"), cache_path("song.wav"), 5'000'000, "s"));
    auto refused = driver.wait_event("onstatuschange", 3s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->value["payload"], play_result("ERR", "由于网盘限制，您被风控了，请稍后再试"));
    driver.pump_for(800ms);
    EXPECT_TRUE(driver.events("onbuffer").empty());
    EXPECT_TRUE(driver.events("onstart").empty());
    EXPECT_FALSE(fs::exists(cache_path("song.wav")));
    EXPECT_EQ(driver.log_text().find("127.0.0.1:"), std::string::npos)
        << "logs carry the host, not the address";
}

TEST_F(DriverStreamTest, AnEarlyCloseEndsTheSongAndNoCommandHangs)
{
    auto file = make_dense_wav(m_media.path(), 3);
    auto body = read_file(file.string());
    // The body is cut at 1'600'000 bytes, past the start threshold, so playback begins and then
    // ends where the bytes stop.
    m_server.add("/song.wav", {body, 200, 0, 16384, {}, {}, 1'600'000});
    DriverSession driver(environment());
    driver.call("play_with_stream",
                stream_args(m_server.url("/song.wav"), cache_path("song.wav"), body.size(), "s"));
    ASSERT_TRUE(driver.wait_event("onstart", 5s));
    ASSERT_TRUE(driver.wait_event("onended", 5s)) << "the song ends where the download broke off";
    // The reset answers within 2 s even after the broken download.
    auto reset = driver.call("reset", Json::object(), 2s);
    EXPECT_EQ(reset.value["resolved"], nullptr);
    EXPECT_FALSE(fs::exists(cache_path("song.wav")));
    // The log records the failed download, and no cache file is left.
    EXPECT_NE(driver.log_text().find("当前歌曲下载失败"), std::string::npos);
}

TEST_F(DriverStreamTest, CommandsDuringAStallAnswerPromptly)
{
    auto file = make_dense_wav(m_media.path(), 3);
    auto body = read_file(file.string());
    // Stalls for good after a little more than the start threshold.
    m_server.add("/song.wav", {body, 200, 0, 16384, 1'300'000, 0ms});
    DriverSession driver(environment());
    driver.call("play_with_stream",
                stream_args(m_server.url("/song.wav"), cache_path("song.wav"), body.size(), "s"));
    ASSERT_TRUE(driver.wait_event("onstart", 5s));
    std::optional<DriverLine> pending;
    // Status changes are read one after another until one carries PENDING with an empty message,
    // which shows that the reader is waiting on the stall.
    for (std::size_t from = 0; !pending || pending->value["payload"] != play_result("PENDING", "");) {
        pending = driver.wait_event("onstatuschange", 5s, from);
        ASSERT_TRUE(pending) << "the reader never waited";
        // The found line's index plus one is where the next wait starts, so the same event is not
        // returned again.
        from =
            static_cast<std::size_t>(&*std::find_if(driver.lines().begin(), driver.lines().end(),
                                                    [&](auto const& l) { return l.text == pending->text; }) -
                                     &driver.lines()[0]) +
            1;
    }
    // The device thread waits for data: neither a seek, the reset nor a device change may wait with it.
    EXPECT_EQ(driver.call("seek", {{"val", 200}}, 4s).value["resolved"], nullptr);
    EXPECT_EQ(driver.call("reset", Json::object(), 2s).value["resolved"], nullptr);
    EXPECT_EQ(driver.call("change_dev", {{"dev", "SinkB"}}, 2s).value["resolved"], nullptr);
    // After the reset the status is STOP, even though the download is still stalled.
    EXPECT_EQ(driver.call("status", Json::object(), 2s).value["resolved"], play_result("STOP", "success"));
}

TEST_F(DriverStreamTest, ANewSongReplacesOneThatHasNotStarted)
{
    auto file = make_dense_wav(m_media.path(), 2);
    auto body = read_file(file.string());
    // The old route is slowed, so the reset 600 ms later comes before the old song has started.
    m_server.add("/old.wav", {body, 200, 400'000});
    m_server.add("/new.wav", {body});
    DriverSession driver(environment());

    driver.call("play_with_stream",
                stream_args(m_server.url("/old.wav"), cache_path("old.wav"), body.size(), "old"));
    driver.pump_for(600ms);
    driver.call("reset");
    driver.call("play_with_stream",
                stream_args(m_server.url("/new.wav"), cache_path("new.wav"), body.size(), "new"));
    ASSERT_TRUE(driver.wait_event("onended", 8s));
    driver.pump_for(1500ms);

    // Exactly one song starts, and the log shows that the old download's output was matched
    // against the new current song.
    EXPECT_EQ(driver.events("onstart").size(), 1u);
    auto log = driver.log_text();
    EXPECT_NE(log.find("加载源与当前歌曲不匹配"), std::string::npos);
    EXPECT_NE(log.find("加载源与当前歌曲不匹配,无需更新buff进度"), std::string::npos);
    EXPECT_FALSE(fs::exists(cache_path("old.wav"))) << "the replaced download stops without a cache file";
    EXPECT_TRUE(fs::exists(cache_path("new.wav")));
}

TEST_F(DriverStreamTest, PrecacheServesTheNewestRequestFirstAndSkipsCachedFiles)
{
    std::string body(400'000, 'a');
    // "/busy" is slowed, so it is still downloading while the other requests queue behind it.
    m_server.add("/busy", {body, 200, 800'000});
    for (auto name : {"/a", "/b", "/c", "/cached"})
        m_server.add(name, {body});
    fs::create_directories(cache_path(""));
    // A file already at a target path is kept and never requested.
    std::ofstream(cache_path("cached")) << "already here";
    DriverSession driver(environment());

    auto download = [&](std::string const& name, fs::path const& file) {
        return driver.call("download", {{"size", body.size()},
                                        {"url", m_server.url(name)},
                                        {"absoluteCacheFile", file.string()},
                                        {"playPlatform", "BAIDU_DRIVE"}});
    };
    // download answers null at once; the fetching goes on in the background.
    EXPECT_EQ(download("/busy", cache_path("busy")).value["resolved"], nullptr);
    // Waiting for the first request makes "/busy" the running download before the rest are queued.
    ASSERT_TRUE(wait_until([&] { return m_server.requests("/busy") == 1; }));
    download("/a", cache_path("a"));
    download("/cached", cache_path("cached"));
    download("/b", cache_path("b"));
    download("/c", cache_path("c"));
    // The same URL aimed at a path outside the cache folder is refused, so "/a" is fetched only
    // once.
    download("/a", m_data.path() / "outside");
    // "/a", asked first, is served last: once its file and the busy one's are in, every download
    // has been served or refused.
    EXPECT_TRUE(wait_until([&] { return fs::exists(cache_path("a")) && fs::exists(cache_path("busy")); }));

    // Queued downloads run newest first: c, b, then a. "/cached" is never requested.
    EXPECT_EQ(m_server.request_order(), (std::vector<std::string>{"/busy", "/c", "/b", "/a"}));
    for (auto name : {"busy", "a", "b", "c"})
        EXPECT_EQ(read_file(cache_path(name).string()), body) << name;
    EXPECT_EQ(read_file(cache_path("cached").string()), "already here");
    EXPECT_FALSE(fs::exists(m_data.path() / "outside"));
}

TEST_F(DriverStreamTest, ChangingTheDefaultDeviceReleasesTheOutput)
{
    auto file = make_tone(m_media.path(), "wav", 4);
    DriverSession driver(environment());
    auto play = [&] {
        return driver.call("play_with_file", {{"playWithFile",
                                               {{"audio_path", file.string()},
                                                {"audio_id", "s"},
                                                {"volume", 1},
                                                {"refer_duration", nullptr}}}});
    };
    // play answers at once, so the default-sink change below happens during playback.
    play();
    m_pulse.set_default_sink("sinkB");
    auto released = driver.wait_event("ondevicechange", 3s);
    ASSERT_TRUE(released);
    EXPECT_EQ(released->value["payload"], 0);
    driver.pump_for(700ms);
    // Time updates stop within 600 ms of the release, so playback does not carry on into the
    // removed output.
    for (auto& report : driver.events("ontimeupdate"))
        EXPECT_LT((report.at - released->at).count(), 600);
    // With the output released, status reports ERR with the same no-device message the play_types
    // test writes.
    EXPECT_EQ(driver.call("status").value["resolved"], play_result("ERR", "未找到可用的音频设备"));
    EXPECT_NE(driver.log_text().find("默认输出设备发生变化，重置播放器"), std::string::npos);

    // Without output a further change is only printed.
    m_pulse.set_default_sink("sinkA");
    driver.pump_for(500ms);
    EXPECT_EQ(driver.events("ondevicechange").size(), 1u);

    // The open device becoming the default changes nothing but the printed line.
    driver.call("change_dev", {{"dev", "SinkB"}});
    EXPECT_EQ(driver.events("ondevicechange").size(), 2u) << "the switch itself reports once";
    m_pulse.set_default_sink("sinkB");
    driver.pump_for(500ms);
    EXPECT_EQ(driver.events("ondevicechange").size(), 2u);
    EXPECT_EQ(driver.call("status").value["resolved"], play_result("STOP", "success"));

    std::vector<std::string> printed;
    for (auto& line : driver.lines()) {
        if (line.value.contains("print"))
            printed.push_back(line.value["print"]);
    }
    // Each default change is printed with the device name as the driver spells it, SinkB, not the
    // daemon's sinkB.
    EXPECT_EQ(printed, (std::vector<std::string>{"当前默认输出设备: SinkB", "当前默认输出设备: SinkA",
                                                 "当前默认输出设备: SinkB"}));

    // A switch that wins the player mutex while the watcher waits for it is kept.
    play();
    m_pulse.set_default_sink("sinkA");
    driver.call("change_dev", {{"dev", "SinkA"}});
    driver.pump_for(800ms);
    // The explicit switch to SinkA is what stays current after the watcher has also reacted to the
    // change.
    EXPECT_EQ(driver.call("dev_list").value["resolved"]["cur_device"], "SinkA");
}

// Streams that fail before they can start: each tells the page, and none
// leaves a cache file or a temporary file.
struct FailureCase {
    std::string name;
    // server chooses what the driver connects to: the route added to the test server, a server
    // that never answers, or a port where nothing listens.
    enum class Server { Route, Silent, Nobody } server = Server::Route;
    Route route;
    std::uint64_t size = 0;
    std::string message;
    // within bounds how long the failure may take to be reported; the wait adds five seconds to
    // it.
    std::chrono::seconds within{5};
};

void PrintTo(FailureCase const& c, std::ostream* out)
{
    *out << c.name;
}

class StreamFailureTest : public DriverStreamTest, public ::testing::WithParamInterface<FailureCase> {};

// Padded with spaces to the stated size, so the download completes but yields bytes that are not
// audio.
std::string html_page(std::size_t size)
{
    std::string page = "<!DOCTYPE html><html><body>请先登录</body></html>";
    page.resize(size, ' ');
    return page;
}

TEST_P(StreamFailureTest, TellsThePageAndLeavesNoFile)
{
    auto const& c = GetParam();
    SilentServer silent;
    std::string url = m_server.url("/song");
    if (c.server == FailureCase::Server::Route)
        m_server.add("/song", c.route);
    else if (c.server == FailureCase::Server::Silent)
        url = silent.url() + "/song";
    else
        url = "http://127.0.0.1:1/song"; // nothing listens there
    DriverSession driver(environment());
    driver.call("play_with_stream", stream_args(url, cache_path("song"), c.size, "s"));
    std::optional<DriverLine> failed;
    // Status changes are read in order until one reports ERR. Each wait starts just after the line
    // found last and may take within plus five seconds.
    for (std::size_t from = 0; !failed || failed->value["payload"]["play_status"] != "ERR";) {
        failed = driver.wait_event("onstatuschange", c.within + 5s, from);
        ASSERT_TRUE(failed) << "the page was never told";
        from = static_cast<std::size_t>(std::find_if(driver.lines().begin(), driver.lines().end(),
                                                     [&](auto const& l) { return l.text == failed->text; }) -
                                        driver.lines().begin()) +
               1;
    }
    EXPECT_EQ(failed->value["payload"], play_result("ERR", c.message));
    driver.pump_for(700ms);
    EXPECT_TRUE(driver.events("onstart").empty());
    auto cache = cache_path("");
    // The cache folder may be missing altogether; if it exists, it must be empty.
    EXPECT_TRUE(!fs::exists(cache) || fs::is_empty(cache)) << "a file was left in the cache";
    EXPECT_EQ(driver.call("status").value["resolved"], play_result("STOP", "success"));
}

// connection_refused, empty_body, short_then_broken and silent share one message. The HTML page
// and the endless body, which both deliver bytes, share the other. The silent server is given 40
// s, because its failure takes longest to show.
INSTANTIATE_TEST_SUITE_P(
    Failures, StreamFailureTest,
    ::testing::Values(
        FailureCase{
            "connection_refused", FailureCase::Server::Nobody, {}, 5'000'000, "歌曲加载失败，请稍后再试"},
        FailureCase{"empty_body", FailureCase::Server::Route, {""}, 5'000'000, "歌曲加载失败，请稍后再试"},
        FailureCase{"short_then_broken",
                    FailureCase::Server::Route,
                    {std::string(600'000, 'x'), 200, 0, 16384, {}, {}, 300'000},
                    600'000,
                    "歌曲加载失败，请稍后再试"},
        FailureCase{
            "html_of_the_stated_size", FailureCase::Server::Route, {html_page(5000)}, 5000, "解码失败"},
        FailureCase{"endless",
                    FailureCase::Server::Route,
                    {std::string(65536, 'x'), 200, 0, 16384, {}, {}, {}, true},
                    300'000,
                    "解码失败"},
        FailureCase{"silent", FailureCase::Server::Silent, {}, 5'000'000, "歌曲加载失败，请稍后再试", 40s}),
    [](auto const& info) { return info.param.name; });

TEST_F(DriverStreamTest, AnEndlessPrecacheStopsAtItsSizeAndTheNextOneRuns)
{
    // The endless body is stated as 1'000'000 bytes. Whichever order the two downloads run in,
    // next must be written whole and endless must leave nothing behind.
    m_server.add("/endless", {std::string(65536, 'x'), 200, 0, 16384, {}, {}, {}, true});
    std::string body(200'000, 'a');
    m_server.add("/next", {body});
    DriverSession driver(environment());
    for (auto [name, size] : {std::pair{"endless", std::size_t{1'000'000}}, std::pair{"next", body.size()}})
        driver.call("download", {{"size", size},
                                 {"url", m_server.url(std::string("/") + name)},
                                 {"absoluteCacheFile", cache_path(name).string()},
                                 {"playPlatform", "BAIDU_DRIVE"}});
    EXPECT_TRUE(wait_until([&] { return fs::exists(cache_path("next")); }));
    EXPECT_EQ(read_file(cache_path("next").string()), body);
    EXPECT_FALSE(fs::exists(cache_path("endless")));
    std::size_t files = 0;
    for (auto const& entry : fs::directory_iterator(cache_path("")))
        files += entry.path().filename() != "next";
    EXPECT_EQ(files, 0u) << "the endless download left a file";
    EXPECT_NE(driver.log_text().find("下一首音频缓存失败"), std::string::npos);
}

TEST_F(DriverStreamTest, TemporaryFilesOfAKilledRunAreRemovedAtStart)
{
    auto cache = cache_path("");
    fs::create_directories(cache / "sub");
    // Files given this five-minute-old time count as stale; files left at their fresh write time
    // are not.
    auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    // The stale files are old ".part-" files with a six-character suffix, one of them in a
    // subfolder. The kept ones are a fresh ".part-" file, an old ordinary file, and an old file
    // whose suffix has seven characters.
    std::vector<fs::path> stale = {cache / "a.flac.part-Ab12Cd", cache / "sub" / "b.part-zzzzzz"};
    std::vector<fs::path> kept = {cache / "c.flac.part-young1", cache / "song.flac",
                                  cache / "notes.part-toolong"};
    for (auto const& path : stale)
        std::ofstream(path) << "left behind";
    for (auto const& path : kept)
        std::ofstream(path) << "stays";
    for (auto const& path : {stale[0], stale[1], kept[1], kept[2]})
        fs::last_write_time(path, old);

    DriverSession driver(environment());
    // Any call confirms the driver is running. The cleanup may finish after this call, so the test
    // polls.
    driver.call("status");
    EXPECT_TRUE(wait_until([&] { return !fs::exists(stale[0]) && !fs::exists(stale[1]); }));
    for (auto const& path : stale)
        EXPECT_FALSE(fs::exists(path)) << path;
    for (auto const& path : kept)
        EXPECT_TRUE(fs::exists(path)) << path;
}

// The same song asked again at once is a new request: only that one starts.
TEST_F(DriverStreamTest, AQuickRestartOfTheSameSongStartsItOnce)
{
    auto file = make_dense_wav(m_media.path(), 2);
    auto body = read_file(file.string());
    m_server.add("/song.wav", {body});
    DriverSession driver(environment());
    auto args = stream_args(m_server.url("/song.wav"), cache_path("song.wav"), body.size(), "same");
    driver.call("play_with_stream", args);
    driver.call("reset");
    // The second request follows the reset at once with the very same arguments.
    driver.call("play_with_stream", args);
    ASSERT_TRUE(driver.wait_event("onstart", 5s));
    // The extra 1.5 s leaves time for a late start from the first request to show up.
    driver.pump_for(1500ms);
    EXPECT_EQ(driver.events("onstart").size(), 1u);
    EXPECT_EQ(driver.events("onmetadata").size(), 1u);
}

} // namespace
} // namespace corvelin::testing
