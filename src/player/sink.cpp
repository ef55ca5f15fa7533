#include "player/sink.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvelin::player {

using namespace std::chrono_literals;

// Single producer (the sink's thread, under the sink's mutex), single consumer
// (the output device's thread, lock-free). Indices count samples from the
// start and never wrap; a flush moves the consumer to the producer's index.
class SampleRing final : public audio::Renderer {
public:
    SampleRing(std::size_t minimum_samples, std::uint16_t channels) : m_channels(channels)
    {
        std::size_t capacity = 1;
        while (capacity < minimum_samples)
            capacity <<= 1;
        m_buffer.assign(capacity, 0.0f);
    }

    void render(float* out, std::size_t frame_count) override
    {
        std::size_t wanted = frame_count * m_channels;
        if (m_paused.load(std::memory_order_acquire)) {
            std::fill_n(out, wanted, 0.0f);
            return;
        }
        std::uint64_t write = m_write.load(std::memory_order_acquire);
        std::uint64_t read =
            std::max(m_read.load(std::memory_order_relaxed), m_flush_to.load(std::memory_order_acquire));
        std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(write - read, wanted));
        float volume = m_volume.load(std::memory_order_relaxed);
        std::size_t mask = m_buffer.size() - 1;
        for (std::size_t i = 0; i < count; ++i)
            out[i] = m_buffer[(read + i) & mask] * volume;
        std::fill(out + count, out + wanted, 0.0f);
        m_read.store(read + count, std::memory_order_release);
        // The decoder waits for room (or a marker for the end) on this; a
        // notify without waiters costs no system call.
        if (count > 0)
            m_consumed.notify_all();
    }

    // Notified whenever render takes samples; the sink's thread waits on it
    // with the sink's mutex. It lives here because the output stream may keep
    // the ring after the sink has gone.
    std::condition_variable& consumed() { return m_consumed; }

    // Producer side.
    std::uint64_t write_index() const { return m_write.load(std::memory_order_relaxed); }
    std::uint64_t read_index() const
    {
        return std::max(m_read.load(std::memory_order_acquire), m_flush_to.load(std::memory_order_acquire));
    }
    std::size_t free_samples() const
    {
        return m_buffer.size() - static_cast<std::size_t>(write_index() - read_index());
    }
    std::size_t queued_samples() const { return static_cast<std::size_t>(write_index() - read_index()); }
    std::size_t capacity() const { return m_buffer.size(); }

    void push(float const* samples, std::size_t count)
    {
        std::uint64_t write = m_write.load(std::memory_order_relaxed);
        std::size_t mask = m_buffer.size() - 1;
        for (std::size_t i = 0; i < count; ++i)
            m_buffer[(write + i) & mask] = samples[i];
        m_write.store(write + count, std::memory_order_release);
    }

    void flush() { m_flush_to.store(m_write.load(std::memory_order_relaxed), std::memory_order_release); }

    void set_volume(float volume) { m_volume.store(volume, std::memory_order_relaxed); }
    float volume() const { return m_volume.load(std::memory_order_relaxed); }
    void set_paused(bool paused) { m_paused.store(paused, std::memory_order_release); }
    bool paused() const { return m_paused.load(std::memory_order_acquire); }

private:
    std::uint16_t const m_channels;
    std::vector<float> m_buffer;
    std::atomic<std::uint64_t> m_write = 0;
    std::atomic<std::uint64_t> m_read = 0;
    std::atomic<std::uint64_t> m_flush_to = 0;
    std::atomic<float> m_volume = 1.0f;
    std::atomic<bool> m_paused = false;
    std::condition_variable m_consumed;
};

namespace {
constexpr std::size_t frames_per_read = 1024;
// What the sink decodes ahead of the device: enough to ride out a busy moment,
// short enough that stop and seek are heard at once.
constexpr auto ring_length = 200ms;
// A marker waits for the samples before it to be heard; a device that stopped
// taking samples must not hold it for ever.
constexpr auto stalled_output = 1s;
constexpr auto seek_wait = 2s;
// Render wakes the decoding thread when it takes samples; these bound a wait
// whose wake-up came between the test and the wait (render notifies without
// the sink's mutex) and let a stalled output be noticed.
constexpr auto room_wait = 100ms;
constexpr auto drain_wait = 20ms;
} // namespace

std::shared_ptr<Sink> Sink::create(audio::OutputConfig config)
{
    if (config.sample_rate == 0 || config.channels == 0)
        return nullptr;
    return std::shared_ptr<Sink>(new Sink(config));
}

Sink::Sink(audio::OutputConfig config)
    : m_config(config), m_ring(std::make_shared<SampleRing>(
                            static_cast<std::size_t>(config.sample_rate * ring_length / 1s) * config.channels,
                            config.channels)),
      m_changed(m_ring->consumed())
{
    m_thread = std::thread([this] { run(); });
}

Sink::~Sink()
{
    std::unique_lock lock(m_mutex);
    m_shutdown = true;
    remove_all(lock);
    lock.unlock();
    m_changed.notify_all();
    m_thread.join();
}

std::shared_ptr<audio::Renderer> Sink::renderer() const
{
    return m_ring;
}

void Sink::append(std::unique_ptr<decode::Decoder> decoder)
{
    if (!decoder || !decoder->set_output_format(m_config.sample_rate, m_config.channels))
        return;
    auto sound = std::make_shared<Sound>();
    sound->decoder = std::move(decoder);
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(sound));
    }
    m_changed.notify_all();
}

void Sink::append_callback(std::function<void()> callback)
{
    auto sound = std::make_shared<Sound>();
    sound->on_reached = std::move(callback);
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(sound));
    }
    m_changed.notify_all();
}

void Sink::set_volume(float volume)
{
    // The record takes any number; the sound never goes past full scale, and
    // a value that is not finite is silence.
    m_ring->set_volume(std::isfinite(volume) ? std::clamp(volume, 0.0f, 1.0f) : 0.0f);
}

float Sink::volume() const
{
    return m_ring->volume();
}

void Sink::pause()
{
    m_ring->set_paused(true);
    m_changed.notify_all();
}

void Sink::play()
{
    m_ring->set_paused(false);
    m_changed.notify_all();
}

bool Sink::is_paused() const
{
    return m_ring->paused();
}

void Sink::stop()
{
    std::unique_lock lock(m_mutex);
    remove_all(lock);
}

void Sink::clear()
{
    std::unique_lock lock(m_mutex);
    remove_all(lock);
    m_ring->set_paused(true);
}

// Call with the lock held; returns with it held, once the sink's thread has let
// go of the removed sounds. The sounds are destroyed without the lock.
void Sink::remove_all(std::unique_lock<std::mutex>& lock)
{
    ++m_generation;
    std::deque<std::shared_ptr<Sound>> removed;
    removed.swap(m_queue);
    m_ring->flush();
    m_position_base = decode::Nanoseconds{0};
    m_position_start_sample = m_ring->write_index();
    m_seek_request.reset();
    ++m_seek_serial;
    m_seek_result = false;
    auto reading = m_reading;
    lock.unlock();
    m_changed.notify_all();
    // A stream that waits for data would keep the reader busy: wake it. The
    // cancel takes the stream's own lock, so it must not run under ours.
    if (reading && reading->decoder)
        reading->decoder->cancel();
    reading.reset();
    removed.clear();
    lock.lock();
    wait_for_reader(lock);
}

void Sink::wait_for_reader(std::unique_lock<std::mutex>& lock)
{
    if (m_thread.get_id() == std::this_thread::get_id())
        return;
    m_changed.wait(lock, [&] { return !m_reading; });
}

bool Sink::seek(decode::Nanoseconds position)
{
    std::unique_lock lock(m_mutex);
    if (m_queue.empty() || !m_queue.front()->decoder)
        return false;
    m_seek_request = position;
    std::uint64_t serial = m_seek_serial;
    m_changed.notify_all();
    // A stream waiting for data keeps the decoding thread in its read; the seek
    // then stays queued and is applied when the read returns, without holding
    // up the caller (who holds the player mutex).
    if (!m_changed.wait_for(lock, seek_wait, [&] { return m_seek_serial != serial || m_shutdown; }))
        return false;
    return m_seek_serial == serial + 1 && m_seek_result;
}

decode::Nanoseconds Sink::position() const
{
    std::lock_guard lock(m_mutex);
    std::uint64_t read = m_ring->read_index();
    if (read <= m_position_start_sample)
        return m_position_base;
    std::uint64_t frames = (read - m_position_start_sample) / m_config.channels;
    return m_position_base + decode::Nanoseconds(frames * 1'000'000'000ull / m_config.sample_rate);
}

std::size_t Sink::len() const
{
    std::lock_guard lock(m_mutex);
    return m_queue.size();
}

void Sink::run()
{
    std::vector<float> chunk(frames_per_read * m_config.channels);
    std::unique_lock lock(m_mutex);
    auto last_progress = std::chrono::steady_clock::now();
    std::uint64_t last_read_index = m_ring->read_index();
    std::shared_ptr<Sound> sound;
    // The loop's hold on a sound may be the last one (stop, clear or a seek
    // removed it meanwhile). A decoder's destructor may take other locks (a
    // stream's buffer, behind which the fetch takes the current song), so it
    // must never run under ours.
    auto let_go = [&] {
        if (!sound)
            return;
        lock.unlock();
        sound.reset();
        lock.lock();
    };

    for (;; let_go()) {
        if (m_shutdown)
            break;
        if (m_queue.empty()) {
            m_changed.wait(lock);
            continue;
        }
        sound = m_queue.front();

        if (!sound->decoder) {
            // A marker: announce the end only once the sounds before it were heard.
            auto now = std::chrono::steady_clock::now();
            if (m_ring->read_index() != last_read_index) {
                last_read_index = m_ring->read_index();
                last_progress = now;
            }
            bool drained = m_ring->queued_samples() == 0;
            bool stalled = !m_ring->paused() && now - last_progress > stalled_output;
            if (!drained && !stalled) {
                sound.reset();
                m_changed.wait_for(lock, drain_wait);
                continue;
            }
            std::uint64_t generation = m_generation;
            m_reading = sound;
            lock.unlock();
            if (sound->on_reached)
                sound->on_reached();
            lock.lock();
            m_reading.reset();
            if (m_generation == generation && !m_queue.empty() && m_queue.front() == sound)
                m_queue.pop_front();
            m_changed.notify_all();
            continue;
        }

        if (m_seek_request) {
            auto target = *m_seek_request;
            m_seek_request.reset();
            std::uint64_t generation = m_generation;
            m_reading = sound;
            lock.unlock();
            bool sought = sound->decoder->seek(target);
            lock.lock();
            m_reading.reset();
            if (m_generation == generation) {
                if (sought) {
                    m_ring->flush();
                    m_position_base = target;
                    m_position_start_sample = m_ring->write_index();
                    sound->started = true;
                }
                m_seek_result = sought;
                ++m_seek_serial;
            }
            m_changed.notify_all();
            continue;
        }

        if (m_ring->paused() || m_ring->free_samples() < chunk.size()) {
            sound.reset();
            m_changed.wait_for(lock, room_wait);
            continue;
        }

        if (!sound->started) {
            sound->started = true;
            m_position_base = decode::Nanoseconds{0};
            m_position_start_sample = m_ring->write_index();
        }
        std::uint64_t generation = m_generation;
        m_reading = sound;
        lock.unlock();
        std::size_t frames = sound->decoder->read(chunk.data(), frames_per_read);
        lock.lock();
        m_reading.reset();
        m_changed.notify_all();
        if (m_generation != generation)
            continue;
        if (frames > 0) {
            m_ring->push(chunk.data(), frames * m_config.channels);
            continue;
        }
        // The sound has ended; it is destroyed without the lock held.
        if (!m_queue.empty() && m_queue.front() == sound)
            m_queue.pop_front();
        last_progress = std::chrono::steady_clock::now();
        last_read_index = m_ring->read_index();
    }
    let_go();
}

} // namespace corvelin::player
