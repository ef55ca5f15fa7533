// The sink without a sound server: the test plays the device's part and
// calls the renderer itself.

#include "player/sink.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <utility>

namespace corvelin::player {
namespace {

using namespace std::chrono_literals;

// What a decoder saw when it was destroyed.
struct Destruction {
    std::promise<bool> sink_was_free;
    // Set when the first read starts to wait.
    std::promise<void> waiting_in_read;
};

// Plays silence; its first read waits until it is cancelled, as a stream
// waiting for data does. On destruction it checks, from another thread, that
// the sink's lock is free.
class ProbeDecoder final : public decode::Decoder {
public:
    ProbeDecoder(Sink* sink, std::shared_ptr<Destruction> destruction, std::size_t frames_to_play)
        : m_sink(sink), m_destruction(std::move(destruction)), m_frames_left(frames_to_play)
    {}

    ~ProbeDecoder() override
    {
        auto taken = std::make_shared<std::promise<void>>();
        auto done = taken->get_future();
        std::thread([sink = m_sink, taken] {
            (void)sink->len();
            taken->set_value();
        }).detach();
        // A lock held across the destruction holds it for good; a free one is taken at once.
        m_destruction->sink_was_free.set_value(done.wait_for(10s) == std::future_status::ready);
    }

    std::optional<decode::Nanoseconds> total_duration() const override { return std::nullopt; }
    bool set_output_format(std::uint32_t, std::uint16_t channels) override
    {
        m_channels = channels;
        return true;
    }
    std::size_t read(float* out, std::size_t frame_count) override
    {
        if (m_frames_left == 0) {
            // Waits for data that never comes, until cancelled.
            std::unique_lock lock(m_mutex);
            if (!std::exchange(m_waited, true))
                m_destruction->waiting_in_read.set_value();
            m_changed.wait(lock, [&] { return m_cancelled; });
            return 0;
        }
        auto frames = std::min(frame_count, m_frames_left);
        std::fill_n(out, frames * m_channels, 0.0f);
        m_frames_left -= frames;
        return frames;
    }
    bool seek(decode::Nanoseconds) override { return false; }
    void cancel() override
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        m_changed.notify_all();
    }

private:
    Sink* m_sink;
    std::shared_ptr<Destruction> m_destruction;
    std::size_t m_frames_left;
    std::uint16_t m_channels = 2;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_cancelled = false; // Protected by m_mutex
    bool m_waited = false;    // Protected by m_mutex
};

enum class Removal { Stop, Clear };

class SinkRemoval : public ::testing::TestWithParam<Removal> {};

// A decoder taken out while the sink's thread waits in its read is destroyed
// without the sink's lock held: a stream's destructor takes its buffer's lock,
// behind which other threads take the current song and then the sink.
TEST_P(SinkRemoval, DestroysTheDecoderWithoutTheSinkLock)
{
    auto sink = Sink::create({48000, 2}).value();
    auto destruction = std::make_shared<Destruction>();
    auto seen = destruction->sink_was_free.get_future();
    auto waiting = destruction->waiting_in_read.get_future();
    sink->append(std::make_unique<ProbeDecoder>(sink.get(), destruction, 0));
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "the sink's thread never read";
    if (GetParam() == Removal::Stop)
        sink->stop();
    else
        sink->clear();
    ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(seen.get());
    EXPECT_TRUE(sink->empty());
}

INSTANTIATE_TEST_SUITE_P(Removals, SinkRemoval, ::testing::Values(Removal::Stop, Removal::Clear),
                         [](auto const& info) { return info.param == Removal::Stop ? "Stop" : "Clear"; });

TEST(Sink, AFinishedDecoderIsDestroyedWithoutTheSinkLock)
{
    auto sink = Sink::create({48000, 2}).value();
    auto destruction = std::make_shared<Destruction>();
    auto seen = destruction->sink_was_free.get_future();
    auto decoder = std::make_unique<ProbeDecoder>(sink.get(), destruction, 4096);
    decoder->cancel(); // ends after its frames instead of waiting
    sink->append(std::move(decoder));
    std::vector<float> out(2 * 1024);
    for (int i = 0; i < 200 && seen.wait_for(5ms) != std::future_status::ready; ++i)
        (void)sink->renderer()->render(out.data(), 1024);
    ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(seen.get());
}

// Stands in for the output stream: counts the sink's wake-ups; the test
// itself renders and reports, as the device thread would.
class FakeOutput final : public audio::OutputLink {
public:
    void wake() override
    {
        std::lock_guard lock(m_mutex);
        ++m_wakes;
        m_woken.notify_all();
    }
    // Waits until wake() has been called more than `seen` times.
    bool woken_after(int seen)
    {
        std::unique_lock lock(m_mutex);
        return m_woken.wait_for(lock, 5s, [&] { return m_wakes > seen; });
    }
    int wakes()
    {
        std::lock_guard lock(m_mutex);
        return m_wakes;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_woken;
    int m_wakes = 0; // Protected by m_mutex
};

constexpr std::uint32_t rate = 48000;

audio::Playback unheard(std::uint64_t frames, bool playing = false)
{
    return {frames, std::chrono::steady_clock::now(), playing};
}

class SinkWithOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        // As a stream does once it is open: linked, and nothing heard yet.
        sink->renderer()->link(&output);
        sink->renderer()->report(unheard(0));
    }
    void TearDown() override
    {
        sink->renderer()->link(nullptr);
        sink.reset();
    }

    // Appends a decoder of that many silent frames that then ends.
    void append_sound(std::size_t frames)
    {
        auto decoder = std::make_unique<ProbeDecoder>(sink.get(), std::make_shared<Destruction>(), frames);
        decoder->cancel();
        sink->append(std::move(decoder));
    }

    // Renders as the device would, until `frames` have come out.
    std::size_t render_frames(std::size_t frames)
    {
        std::vector<float> out(2 * 1024);
        std::size_t taken = 0;
        for (int attempt = 0; attempt < 500 && taken < frames; ++attempt) {
            auto rendered = sink->renderer()->render(out.data(), std::min<std::size_t>(1024, frames - taken));
            taken += rendered.frame_count;
            if (rendered.frame_count == 0)
                std::this_thread::sleep_for(2ms);
        }
        return taken;
    }

    // Appends a sound of that many frames with an end marker behind it and
    // renders the sound; the future is ready once the marker has run.
    std::future<void> play_with_end(std::size_t frames)
    {
        append_sound(frames);
        sink->append_callback([this] { m_reached.set_value(); });
        EXPECT_EQ(render_frames(frames), frames);
        return m_reached.get_future();
    }

    FakeOutput output;
    std::shared_ptr<Sink> sink = Sink::create({rate, 2}).value();

private:
    std::promise<void> m_reached;
};

// The first samples after the output ran dry wake it at once, and so does a
// stop, whose next render tells the stream to drop what it holds.
TEST_F(SinkWithOutput, WakesTheOutputForAFirstSoundAndForAStop)
{
    int before = output.wakes();
    append_sound(4096);
    ASSERT_TRUE(output.woken_after(before)) << "the first samples did not wake the output";
    ASSERT_EQ(render_frames(4096), 4096u);

    std::vector<float> out(2 * 16);
    EXPECT_FALSE(sink->renderer()->render(out.data(), 16).replaces_queued);
    int woken = output.wakes();
    sink->stop();
    EXPECT_GT(output.wakes(), woken) << "a stop did not wake the output";
    auto after_stop = sink->renderer()->render(out.data(), 16);
    EXPECT_TRUE(after_stop.replaces_queued);
    EXPECT_EQ(after_stop.frame_count, 0u);
    EXPECT_FALSE(sink->renderer()->render(out.data(), 16).replaces_queued) << "told twice";
}

// What the output still holds has not been heard: the position leaves it out,
// and the end of a track waits for it, however long the output stays corked.
TEST_F(SinkWithOutput, PositionAndEndFollowWhatTheOutputSaysWasHeard)
{
    auto ended = play_with_end(4800); // 100 ms

    auto renderer = sink->renderer();
    renderer->report(unheard(4800));
    EXPECT_EQ(sink->position(), decode::Nanoseconds{0});
    renderer->report(unheard(2400));
    EXPECT_EQ(sink->position(), 50ms);
    EXPECT_EQ(ended.wait_for(300ms), std::future_status::timeout) << "ended before it was heard";
    EXPECT_EQ(sink->len(), 1u);

    renderer->report(unheard(0));
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(sink->position(), 100ms);
}

// While the output plays, what it holds drains at the sample rate: the end
// comes once that time has passed, without another word from the output.
TEST_F(SinkWithOutput, AnEndStillQueuedIsReachedAsItDrains)
{
    auto ended = play_with_end(4800); // 100 ms
    sink->renderer()->report(unheard(4800, true));
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(sink->position(), 100ms);
}

// Paused, the end waits however long the pause lasts; it comes after the
// resume, once the rest has been heard.
TEST_F(SinkWithOutput, APauseHoldsTheEnd)
{
    auto ended = play_with_end(4800); // 100 ms
    sink->renderer()->report(unheard(2400, true));
    sink->pause();
    sink->renderer()->report(unheard(2400, false));
    EXPECT_EQ(ended.wait_for(1500ms), std::future_status::timeout) << "a pause let the end through";
    sink->play();
    // The stream's word on the resume comes a moment later.
    EXPECT_EQ(ended.wait_for(200ms), std::future_status::timeout) << "the pause counted as a stalled output";
    sink->renderer()->report(unheard(2400, true));
    EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
}

} // namespace
} // namespace corvelin::player
