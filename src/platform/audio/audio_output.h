#pragma once

// The audio output library of the engine: the default host's devices, output
// streams opened on a device, and a watcher of the default output device.
// One backend is compiled in (PulseAudio on Linux); CMake picks it.
//
// Threads:
// - Every AudioHost operation blocks its caller until the sound server has
//   answered (or failed); none of them may be called from the render callback.
// - An OutputStream calls its Renderer (render and report) on the backend's
//   own device thread, or on a thread in OutputLink::wake or
//   OutputStream::pause/resume, always one call at a time under the
//   backend's lock. The renderer must not block: it copies prepared samples
//   and returns.
// - A DefaultDeviceWatcher calls its callback on a thread of its own, never on
//   the backend's event loop, so the callback may take locks and block.
//
// A stream asks its renderer for samples only while it has room for them, and
// is corked while it has nothing to play: once what it queued has been heard
// after the renderer ran dry, and while paused. A corked stream costs us no
// wake-up and the server no mixing. The renderer wakes it when it has samples
// again.

#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvelin::audio {

// The format of an output stream: interleaved 32-bit float samples.
struct OutputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

enum class Direction { Output, Input };

struct Device {
    std::string name;      // the display name, as users and the front end know the device
    std::string system_id; // the backend's own identifier
    Direction direction = Direction::Output;
};

// What one render() call handed out.
struct Rendered {
    std::size_t frame_count = 0; // at most the frames asked for
    // What render() hands out from now on replaces what it handed out before
    // (a stop, a seek): the stream drops what it still has queued first.
    bool replaces_queued = false;
};

// How far the listener has got, as the stream measured it: of the frames
// render() has handed out, unheard_frames were still on their way (queued at
// the server and in the device) at measured_at. While the stream plays they
// drain at its sample rate; while it is corked they stay.
struct Playback {
    std::uint64_t unheard_frames = 0;
    std::chrono::steady_clock::time_point measured_at;
    bool playing = false;
};

// The stream's side, as its renderer sees it.
class OutputLink {
public:
    virtual ~OutputLink() = default;
    // The renderer has news: samples after it ran dry, or a replacement of
    // what it handed out. The stream takes what render() has at once (not on
    // the server's next request) and plays it, uncorking if it must; with
    // nothing to play after a replacement it drops its queue and corks.
    // Any thread but the device thread; takes the backend's lock briefly and
    // never waits for the server.
    virtual void wake() = 0;
};

class Renderer {
public:
    virtual ~Renderer() = default;
    // Fills at most frame_count frames of the stream's format with what it
    // has now, without waiting. Fewer than asked means it has run dry for the
    // moment: the stream plays out what it has queued, corks, and asks again
    // on wake() or its next request. A call for no frames only tells of a
    // replacement.
    virtual Rendered render(float* out, std::size_t frame_count) = 0;
    // After each write, on corking and uncorking, and when the server's
    // timing arrives. Must not block.
    virtual void report(Playback) = 0;
    // The stream links itself once it is open and unlinks (nullptr) before it
    // closes, after its last render() and report(); once unlinking has
    // returned, the renderer makes no further call into the old link.
    virtual void link(OutputLink*) = 0;
};

class OutputStream {
public:
    // Closing the stream stops its device thread; the renderer is not called afterwards.
    virtual ~OutputStream() = default;
    virtual OutputConfig config() const = 0;
    // Pausing corks the stream at once (the renderer is not called) and keeps
    // what it has queued; resuming plays that first, then what the renderer
    // has. Neither waits for the server; any thread but the device thread.
    virtual void pause() = 0;
    virtual void resume() = 0;
};

class AudioHost {
public:
    // Connects to the system's default host; a host without a sound server still
    // answers, with no devices.
    static std::shared_ptr<AudioHost> create_default();

    virtual ~AudioHost() = default;

    virtual std::optional<Device> default_output_device() = 0;
    // Active endpoints of both directions, in the order the system lists them;
    // nothing when they cannot be listed.
    virtual std::optional<std::vector<Device>> active_endpoints() = 0;
    // Active output devices only, in the system's order.
    virtual std::vector<Device> output_devices() = 0;
    // Reads the name again: the device may have gone or been renamed.
    virtual std::optional<std::string> device_name(Device const&) = 0;
    virtual std::optional<OutputConfig> default_output_config(Device const&) = 0;
    // Opens the stream corked, with about 200 ms of buffer at the server that
    // it refills in steps of about 50 ms; it links itself to the renderer.
    virtual std::unique_ptr<OutputStream> open_output_stream(Device const&, OutputConfig,
                                                             std::shared_ptr<Renderer>) = 0;
};

// Reports the new default output device's display name whenever the system's
// default output device changes. Destroying the watcher unsubscribes; the
// callback does not run after the destructor has returned.
class DefaultDeviceWatcher {
public:
    using Callback = std::function<void(std::string const& device_name)>;
    // Fails when the subscription cannot be made (no sound server, say).
    static Result<std::unique_ptr<DefaultDeviceWatcher>> create(Callback);
    virtual ~DefaultDeviceWatcher() = default;
};

// Loads what the backend needs from the system (its client library) now, so that the first
// host or watcher does not wait for it. Blocks for the load; any thread, any number of times.
void preload();

} // namespace corvelin::audio
