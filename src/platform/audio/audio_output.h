#pragma once

// The audio output library of the engine: the default host's devices, output
// streams opened on a device, and a watcher of the default output device.
// One backend is compiled in (PulseAudio on Linux); CMake picks it.
//
// Threads:
// - Every AudioHost operation blocks its caller until the sound server has
//   answered (or failed); none of them may be called from the render callback.
// - An OutputStream calls its Renderer on the backend's own device thread. The
//   renderer must not block: it copies prepared samples and returns.
// - A DefaultDeviceWatcher calls its callback on a thread of its own, never on
//   the backend's event loop, so the callback may take locks and block.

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

class Renderer {
public:
    virtual ~Renderer() = default;
    // Fills exactly frame_count frames of the stream's format (silence included).
    virtual void render(float* out, std::size_t frame_count) = 0;
};

class OutputStream {
public:
    // Closing the stream stops its device thread; the renderer is not called afterwards.
    virtual ~OutputStream() = default;
    virtual OutputConfig config() const = 0;
    // Pausing stops the device taking samples (the renderer is not called)
    // and keeps what it has queued; resuming plays that first. Neither waits
    // for the server.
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
    virtual std::unique_ptr<OutputStream> open_output_stream(Device const&, OutputConfig,
                                                             std::shared_ptr<Renderer>) = 0;
};

// Reports the new default output device's display name whenever the system's
// default output device changes. Destroying the watcher unsubscribes; the
// callback does not run after the destructor has returned.
class DefaultDeviceWatcher {
public:
    using Callback = std::function<void(std::string const& device_name)>;
    // Nothing when the subscription cannot be made (no sound server, say).
    static std::unique_ptr<DefaultDeviceWatcher> create(Callback);
    virtual ~DefaultDeviceWatcher() = default;
};

} // namespace corvelin::audio
