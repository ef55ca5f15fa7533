// The sink without a sound server: the test plays the device's part and
// calls the renderer itself.

#include "player/sink.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace corvelin::player {
namespace {

using namespace std::chrono_literals;

// What a decoder saw when it was destroyed.
struct Destruction {
    std::promise<bool> sink_was_free;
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
        m_destruction->sink_was_free.set_value(done.wait_for(1s) == std::future_status::ready);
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
    bool m_cancelled = false;
};

enum class Removal { Stop, Clear };

class SinkRemoval : public ::testing::TestWithParam<Removal> {};

// A decoder taken out while the sink's thread waits in its read is destroyed
// without the sink's lock held: a stream's destructor takes its buffer's lock,
// behind which other threads take the current song and then the sink.
TEST_P(SinkRemoval, DestroysTheDecoderWithoutTheSinkLock)
{
    auto sink = Sink::create({48000, 2});
    auto destruction = std::make_shared<Destruction>();
    auto seen = destruction->sink_was_free.get_future();
    sink->append(std::make_unique<ProbeDecoder>(sink.get(), destruction, 0));
    std::this_thread::sleep_for(100ms); // the sink's thread is now in the read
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
    auto sink = Sink::create({48000, 2});
    auto destruction = std::make_shared<Destruction>();
    auto seen = destruction->sink_was_free.get_future();
    auto decoder = std::make_unique<ProbeDecoder>(sink.get(), destruction, 4096);
    decoder->cancel(); // ends after its frames instead of waiting
    sink->append(std::move(decoder));
    std::vector<float> out(2 * 1024);
    for (int i = 0; i < 200 && seen.wait_for(5ms) != std::future_status::ready; ++i)
        sink->renderer()->render(out.data(), 1024);
    ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(seen.get());
}

} // namespace
} // namespace corvelin::player
