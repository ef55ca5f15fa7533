#pragma once

// The sink: the queue of sounds that plays on one output stream, with volume,
// pause, resume, stop, clear, seek, playback position and the count of queued
// sounds. A sound is either a decoder or a marker without samples that runs a
// callback when the queue reaches it and the sounds before it have been heard
// (played out of the output, not merely handed to it).
//
// Threads:
// - Decoding runs on the sink's own thread; no lock of the sink is held while a
//   decoder reads, so a slow stream never blocks the sink's callers for long.
// - The output stream only copies prepared samples out of a ring (render),
//   scaled by the volume; it never waits. Taking samples rings the decoding
//   thread, which otherwise sleeps: nothing polls while the sink is empty,
//   paused or full.
// - The sink wakes the stream when it has samples after the stream ran dry,
//   and on stop, clear and seek, so that a first sound or a stop is heard at
//   once rather than on the server's next request.
// - Every public operation may be called from any thread but the output's
//   device thread. stop(), clear() and seek() wait for the sink's thread to let
//   go of the sound it is reading; they cancel that read first, so the wait is
//   short.
// - Marker callbacks run on the sink's thread with no lock held; they must not
//   call back into the sink's stop(), clear() or seek().
// - A removed or finished decoder is destroyed without the sink's lock held,
//   on every path: its destructor may take locks of its own.
// - Locks: the sink wakes the stream without its own mutex held; the stream
//   calls render and report under its own lock, and they take no lock of
//   the sink (the ring's link lock only guards the stream's registration).

#include "platform/audio/audio_output.h"
#include "platform/decode/decoder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvelin::player {

class Doorbell;
class SampleRing;

class Sink {
public:
    // The sink produces samples in config; hand renderer() to the output stream.
    // Fails for a config without a sample rate or channels.
    static Result<std::shared_ptr<Sink>> create(audio::OutputConfig config);
    ~Sink();
    Sink(Sink const&) = delete;
    Sink& operator=(Sink const&) = delete;

    std::shared_ptr<audio::Renderer> renderer() const;

    void append(std::unique_ptr<decode::Decoder>);
    void append_callback(std::function<void()>);

    // Clamped to 0…1; a value that is not finite counts as 0.
    void set_volume(float);
    float volume() const;
    void pause();
    void play();
    bool is_paused() const;

    // Removes every queued sound; markers of removed sounds never run. What
    // the output still holds queued is dropped too.
    void stop();
    // As stop(), and leaves the sink paused.
    void clear();
    // Seeks the sound that plays now; false when there is none or it cannot
    // seek, or when the decoding thread is still waiting for data after a
    // short while (the seek then happens once the data arrives).
    bool seek(decode::Nanoseconds position);
    // Playback position within the sound that plays now, as far as the
    // listener has heard it: what the output still holds queued is not
    // counted yet.
    decode::Nanoseconds position() const;
    // Sounds queued, the one that plays included; 0 is an empty sink.
    std::size_t len() const;
    bool empty() const { return len() == 0; }

private:
    struct Sound {
        std::unique_ptr<decode::Decoder> decoder; // null for a marker
        std::function<void()> on_reached;
        bool started = false;
    };

    explicit Sink(audio::OutputConfig config);
    void run();
    void remove_all(std::unique_lock<std::mutex>&);
    void wait_for_reader(std::unique_lock<std::mutex>&);

    audio::OutputConfig const m_config;
    std::shared_ptr<SampleRing> m_ring;

    mutable std::mutex m_mutex;
    Doorbell& m_doorbell;                       // the ring's: wakes the sink's thread
    std::condition_variable m_settled;          // the sink's thread let go of a sound or finished a seek
    std::deque<std::shared_ptr<Sound>> m_queue; // Protected by m_mutex
    std::shared_ptr<Sound> m_reading;           // Protected by m_mutex: the sound read outside the lock
    std::uint64_t m_generation = 0;             // Protected by m_mutex: bumped by stop and clear
    std::optional<decode::Nanoseconds> m_seek_request; // Protected by m_mutex
    std::uint64_t m_seek_serial = 0;                   // Protected by m_mutex: seeks finished
    bool m_seek_result = false;                        // Protected by m_mutex
    decode::Nanoseconds m_position_base{0};            // Protected by m_mutex
    std::uint64_t m_position_start_sample = 0; // Protected by m_mutex: ring index where it counts from
    bool m_shutdown = false;                   // Protected by m_mutex
    std::thread m_thread;
};

} // namespace corvelin::player
