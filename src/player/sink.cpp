#include "player/sink.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace corvelin::player {

using namespace std::chrono_literals;

// Wakes the sink's thread from any thread, the device's included. The waiter
// arms the bell before it looks at what it waits for, so a ring after that
// look is not lost; a ring while nobody is about to wait costs one atomic
// exchange and no system call.
class Doorbell {
public:
    void arm() { m_armed.store(true); }

    void ring()
    {
        if (!m_armed.exchange(false))
            return;
        {
            std::lock_guard lock(m_mutex);
            m_rung = true;
        }
        m_rang.notify_one();
    }

    // Until rung (since the last arm()), or until the limit has passed.
    void wait(std::optional<std::chrono::nanoseconds> limit)
    {
        std::unique_lock lock(m_mutex);
        if (limit)
            m_rang.wait_for(lock, *limit, [&] { return m_rung; });
        else
            m_rang.wait(lock, [&] { return m_rung; });
        m_rung = false;
    }

private:
    std::atomic<bool> m_armed = false;
    std::mutex m_mutex;
    std::condition_variable m_rang;
    bool m_rung = false; // Protected by m_mutex
};

// Single producer (the sink's thread, under the sink's mutex), single consumer
// (the output stream: its device thread, or a thread waking it, one at a time).
// Indices count samples from the start and never wrap. A flush is a request
// the consumer applies on its next render: it skips to the index the flush
// named and tells the stream that what follows replaces what it queued.
class SampleRing final : public audio::Renderer {
public:
    SampleRing(std::size_t minimum_samples, audio::OutputConfig config)
        : m_channels(config.channels), m_sample_rate(config.sample_rate)
    {
        std::size_t capacity = 1;
        while (capacity < minimum_samples)
            capacity <<= 1;
        m_buffer.assign(capacity, 0.0f);
    }

    audio::Rendered render(float* out, std::size_t frame_count) override
    {
        audio::Rendered rendered;
        std::uint64_t read = m_read.load(std::memory_order_relaxed);
        std::uint64_t flush_to = m_flush_request.exchange(no_flush, std::memory_order_acquire);
        if (flush_to != no_flush) {
            read = std::max(read, flush_to);
            rendered.replaces_queued = true;
            // Nothing after the flush has been heard; the stream measures
            // again once it has written.
            store_heard(read, std::chrono::steady_clock::now(), false);
        }
        std::size_t count = 0;
        std::size_t wanted = frame_count * m_channels;
        if (wanted > 0 && !m_paused.load(std::memory_order_acquire)) {
            // Set before the producer's index is read: a push after this
            // read sees it and wakes the stream.
            m_output_waiting.store(true);
            std::uint64_t write = m_write.load();
            count = static_cast<std::size_t>(std::min<std::uint64_t>(write - read, wanted));
            float volume = m_volume.load(std::memory_order_relaxed);
            std::size_t mask = m_buffer.size() - 1;
            for (std::size_t i = 0; i < count; ++i)
                out[i] = m_buffer[(read + i) & mask] * volume;
            read += count;
            if (count == wanted)
                m_output_waiting.store(false, std::memory_order_relaxed);
        }
        m_read.store(read, std::memory_order_release);
        // The decoder waits for room, and a flush for the stream to let go.
        if (count > 0 || rendered.replaces_queued)
            m_doorbell.ring();
        rendered.frame_count = count / m_channels;
        return rendered;
    }

    void report(audio::Playback playback) override
    {
        std::uint64_t read = m_read.load(std::memory_order_relaxed);
        std::uint64_t unheard = std::min<std::uint64_t>(playback.unheard_frames * m_channels, read);
        store_heard(read - unheard, playback.measured_at, playback.playing);
        m_measured.store(true, std::memory_order_release);
        // A marker waits for what it follows to be heard.
        m_doorbell.ring();
    }

    void link(audio::OutputLink* output) override
    {
        std::lock_guard lock(m_link_mutex);
        m_link = output;
    }

    Doorbell& doorbell() { return m_doorbell; }

    // Producer side.
    std::uint64_t write_index() const { return m_write.load(std::memory_order_relaxed); }
    // Where the device takes the next sample, a flush counted as done.
    std::uint64_t read_index() const
    {
        return std::max(m_read.load(std::memory_order_acquire), m_flush_to.load(std::memory_order_relaxed));
    }
    // Skipped samples stay unwritten until the consumer has let go of them.
    std::size_t free_samples() const
    {
        return m_buffer.size() -
               static_cast<std::size_t>(write_index() - m_read.load(std::memory_order_acquire));
    }
    std::size_t queued_samples() const { return static_cast<std::size_t>(write_index() - read_index()); }

    // True when the stream ran dry and waits to be woken.
    bool push(float const* samples, std::size_t count)
    {
        std::uint64_t write = m_write.load(std::memory_order_relaxed);
        std::size_t mask = m_buffer.size() - 1;
        for (std::size_t i = 0; i < count; ++i)
            m_buffer[(write + i) & mask] = samples[i];
        m_write.store(write + count);
        return m_output_waiting.exchange(false);
    }

    void flush()
    {
        std::uint64_t write = write_index();
        m_flush_to.store(write, std::memory_order_relaxed);
        m_flush_request.store(write, std::memory_order_release);
        m_output_waiting.store(true);
    }

    // Call without the sink's lock: the stream takes its own.
    void wake_output()
    {
        std::lock_guard lock(m_link_mutex);
        if (m_link) {
            m_link->wake();
            return;
        }
        // No stream consumes: the flush is applied here.
        std::uint64_t flush_to = m_flush_request.exchange(no_flush, std::memory_order_acquire);
        if (flush_to != no_flush && flush_to > m_read.load(std::memory_order_relaxed))
            m_read.store(flush_to, std::memory_order_release);
    }

    // The sample at the listener now: what render handed out, less what the
    // stream last said was still on its way, less what has played since.
    // Without a stream's word, what render handed out counts as heard.
    std::uint64_t heard_index(std::chrono::steady_clock::time_point now) const
    {
        std::uint64_t read = m_read.load(std::memory_order_acquire);
        if (!m_measured.load(std::memory_order_acquire))
            return read;
        auto heard = load_heard();
        std::uint64_t index = heard.index;
        if (heard.playing && now > heard.at) {
            auto elapsed = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - heard.at).count());
            std::uint64_t frames = elapsed / 1'000'000'000u * m_sample_rate +
                                   elapsed % 1'000'000'000u * m_sample_rate / 1'000'000'000u;
            index += frames * m_channels;
        }
        return std::min(index, read);
    }

    // How long until the sample at index is heard, while the stream plays.
    std::optional<std::chrono::nanoseconds> until_heard(std::uint64_t index,
                                                        std::chrono::steady_clock::time_point now) const
    {
        std::uint64_t heard = heard_index(now);
        if (heard >= index)
            return std::chrono::nanoseconds{0};
        if (!m_measured.load(std::memory_order_acquire) || !load_heard().playing)
            return std::nullopt;
        std::uint64_t frames = (index - heard) / m_channels;
        return std::chrono::nanoseconds(frames * 1'000'000'000u / m_sample_rate);
    }

    void set_volume(float volume) { m_volume.store(volume, std::memory_order_relaxed); }
    float volume() const { return m_volume.load(std::memory_order_relaxed); }
    void set_paused(bool paused) { m_paused.store(paused, std::memory_order_release); }
    bool paused() const { return m_paused.load(std::memory_order_acquire); }

private:
    static constexpr std::uint64_t no_flush = std::numeric_limits<std::uint64_t>::max();

    struct Heard {
        std::uint64_t index = 0;
        std::chrono::steady_clock::time_point at;
        bool playing = false;
    };

    // The stream writes (one thread at a time, under its lock); anyone reads.
    void store_heard(std::uint64_t index, std::chrono::steady_clock::time_point at, bool playing)
    {
        auto sequence = m_heard_sequence.load(std::memory_order_relaxed);
        m_heard_sequence.store(sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        m_heard_index.store(index, std::memory_order_relaxed);
        m_heard_at.store(at.time_since_epoch().count(), std::memory_order_relaxed);
        m_heard_playing.store(playing, std::memory_order_relaxed);
        m_heard_sequence.store(sequence + 2, std::memory_order_release);
    }

    Heard load_heard() const
    {
        for (;;) {
            auto before = m_heard_sequence.load(std::memory_order_acquire);
            Heard heard;
            heard.index = m_heard_index.load(std::memory_order_relaxed);
            heard.at = std::chrono::steady_clock::time_point(
                std::chrono::steady_clock::duration(m_heard_at.load(std::memory_order_relaxed)));
            heard.playing = m_heard_playing.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if ((before & 1) == 0 && m_heard_sequence.load(std::memory_order_relaxed) == before)
                return heard;
        }
    }

    std::uint16_t const m_channels;
    std::uint32_t const m_sample_rate;
    std::vector<float> m_buffer;
    std::atomic<std::uint64_t> m_write = 0;
    std::atomic<std::uint64_t> m_read = 0;     // written by the consumer alone
    std::atomic<std::uint64_t> m_flush_to = 0; // the producer's view of the last flush
    std::atomic<std::uint64_t> m_flush_request = no_flush;
    std::atomic<bool> m_output_waiting = true;
    std::atomic<float> m_volume = 1.0f;
    std::atomic<bool> m_paused = false;
    Doorbell m_doorbell;

    std::atomic<bool> m_measured = false;
    std::atomic<std::uint32_t> m_heard_sequence = 0;
    std::atomic<std::uint64_t> m_heard_index = 0;
    std::atomic<std::chrono::steady_clock::rep> m_heard_at = 0;
    std::atomic<bool> m_heard_playing = false;

    std::mutex m_link_mutex;
    audio::OutputLink* m_link = nullptr; // Protected by m_link_mutex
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
} // namespace

Result<std::shared_ptr<Sink>> Sink::create(audio::OutputConfig config)
{
    if (config.sample_rate == 0 || config.channels == 0)
        return Error{"the output has no sample rate or no channels"};
    return std::shared_ptr<Sink>(new Sink(config));
}

Sink::Sink(audio::OutputConfig config)
    : m_config(config),
      m_ring(std::make_shared<SampleRing>(
          static_cast<std::size_t>(config.sample_rate * ring_length / 1s) * config.channels, config)),
      m_doorbell(m_ring->doorbell())
{
    m_thread = std::thread([this] { run(); });
}

Sink::~Sink()
{
    std::unique_lock lock(m_mutex);
    m_shutdown = true;
    remove_all(lock);
    lock.unlock();
    m_doorbell.ring();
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
    m_doorbell.ring();
}

void Sink::append_callback(std::function<void()> callback)
{
    auto sound = std::make_shared<Sound>();
    sound->on_reached = std::move(callback);
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(sound));
    }
    m_doorbell.ring();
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
    m_doorbell.ring();
}

void Sink::play()
{
    m_ring->set_paused(false);
    m_doorbell.ring();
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
    m_doorbell.ring();
    m_settled.notify_all();
    // What the stream still has queued goes at once, not when it next asks.
    m_ring->wake_output();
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
    m_settled.wait(lock, [&] { return !m_reading; });
}

bool Sink::seek(decode::Nanoseconds position)
{
    std::unique_lock lock(m_mutex);
    if (m_queue.empty() || !m_queue.front()->decoder)
        return false;
    m_seek_request = position;
    std::uint64_t serial = m_seek_serial;
    lock.unlock();
    m_doorbell.ring();
    lock.lock();
    // A stream waiting for data keeps the decoding thread in its read; the seek
    // then stays queued and is applied when the read returns, without holding
    // up the caller (who holds the player mutex).
    if (!m_settled.wait_for(lock, seek_wait, [&] { return m_seek_serial != serial || m_shutdown; }))
        return false;
    return m_seek_serial == serial + 1 && m_seek_result;
}

decode::Nanoseconds Sink::position() const
{
    std::lock_guard lock(m_mutex);
    std::uint64_t heard = m_ring->heard_index(std::chrono::steady_clock::now());
    if (heard <= m_position_start_sample)
        return m_position_base;
    std::uint64_t frames = (heard - m_position_start_sample) / m_config.channels;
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
    std::uint64_t last_heard = 0;
    bool was_paused = false;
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
    // Until the doorbell rings (render took samples, the stream reported, a
    // caller changed something) or the limit has passed; nothing polls.
    auto wait = [&](std::optional<std::chrono::nanoseconds> limit) {
        lock.unlock();
        m_doorbell.wait(limit);
        lock.lock();
    };
    auto wake_output = [&] {
        lock.unlock();
        m_ring->wake_output();
        lock.lock();
    };

    for (;; let_go()) {
        // Armed before looking: whatever changes after the look rings.
        m_doorbell.arm();
        if (m_shutdown)
            break;
        if (m_queue.empty()) {
            wait(std::nullopt);
            continue;
        }
        sound = m_queue.front();

        if (!sound->decoder) {
            // A marker: announce the end only once the sounds before it were heard.
            auto now = std::chrono::steady_clock::now();
            std::uint64_t end = m_ring->write_index();
            std::uint64_t heard = m_ring->heard_index(now);
            bool paused = m_ring->paused();
            if (heard != last_heard || paused || was_paused) {
                // Paused, the device is not stalled; the wait counts from the resume.
                last_heard = heard;
                last_progress = now;
            }
            was_paused = paused;
            bool stalled = now - last_progress > stalled_output;
            if (heard < end && !stalled) {
                std::optional<std::chrono::nanoseconds> limit;
                if (!paused) {
                    limit = stalled_output - (now - last_progress);
                    if (auto until = m_ring->until_heard(end, now); until && m_ring->queued_samples() == 0)
                        limit = std::min(*limit, *until + 1ms);
                }
                wait(limit);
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
            m_settled.notify_all();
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
            bool flushed = false;
            if (m_generation == generation) {
                if (sought) {
                    m_ring->flush();
                    m_position_base = target;
                    m_position_start_sample = m_ring->write_index();
                    sound->started = true;
                    flushed = true;
                }
                m_seek_result = sought;
                ++m_seek_serial;
            }
            m_settled.notify_all();
            if (flushed)
                wake_output();
            continue;
        }

        if (m_ring->paused() || m_ring->free_samples() < chunk.size()) {
            wait(std::nullopt);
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
        m_settled.notify_all();
        if (m_generation != generation)
            continue;
        if (frames > 0) {
            // The first samples after the stream ran dry are played at once,
            // not on its next request.
            if (m_ring->push(chunk.data(), frames * m_config.channels))
                wake_output();
            continue;
        }
        // The sound has ended; it is destroyed without the lock held.
        if (!m_queue.empty() && m_queue.front() == sound)
            m_queue.pop_front();
        last_progress = std::chrono::steady_clock::now();
        last_heard = m_ring->heard_index(last_progress);
    }
    let_go();
}

} // namespace corvelin::player
