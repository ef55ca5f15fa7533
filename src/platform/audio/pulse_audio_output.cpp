// PulseAudio backend of the audio output library: devices are sinks, named by
// their description; a stream is a playback stream on one named sink, fed from
// the Renderer when the server asks for more and when the renderer wakes it.
// The context never spawns a server.

#include "platform/audio/audio_output.h"
#include "platform/runtime/channel.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace corvelin::audio {
namespace {

struct MainloopDeleter {
    void operator()(pa_threaded_mainloop* loop) const
    {
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }
};
struct ContextDeleter {
    void operator()(pa_context* context) const
    {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
struct OperationDeleter {
    void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};
using OperationHandle = std::unique_ptr<pa_operation, OperationDeleter>;

class MainloopLock {
public:
    explicit MainloopLock(pa_threaded_mainloop* loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
    ~MainloopLock() { pa_threaded_mainloop_unlock(m_loop); }
    MainloopLock(MainloopLock const&) = delete;
    MainloopLock& operator=(MainloopLock const&) = delete;

private:
    pa_threaded_mainloop* m_loop;
};

// One connection to the sound server: a threaded main loop and a context on it.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    static std::shared_ptr<Connection> create()
    {
        auto connection = std::shared_ptr<Connection>(new Connection);
        connection->m_loop.reset(pa_threaded_mainloop_new());
        if (!connection->m_loop)
            return nullptr;
        auto* api = pa_threaded_mainloop_get_api(connection->m_loop.get());
        auto* context = pa_context_new(api, "Corvelin");
        if (!context)
            return nullptr;
        pa_context_set_state_callback(context, &Connection::on_state, connection.get());
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            pa_context_unref(context);
            return nullptr;
        }
        connection->m_context.reset(context);
        if (pa_threaded_mainloop_start(connection->m_loop.get()) < 0)
            return nullptr;

        MainloopLock lock(connection->loop());
        for (;;) {
            auto state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY)
                return connection;
            if (!PA_CONTEXT_IS_GOOD(state))
                return nullptr;
            pa_threaded_mainloop_wait(connection->loop());
        }
    }

    ~Connection()
    {
        // The loop thread must be gone before the context is released.
        if (m_loop)
            pa_threaded_mainloop_stop(m_loop.get());
        if (m_context) {
            pa_context_set_state_callback(m_context.get(), nullptr, nullptr);
            pa_context_set_subscribe_callback(m_context.get(), nullptr, nullptr);
        }
        m_context.reset();
    }

    pa_threaded_mainloop* loop() const { return m_loop.get(); }
    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(m_loop.get()); }
    pa_context* context() const { return m_context.get(); }

    // Call with the main loop locked.
    bool is_ready() const { return pa_context_get_state(m_context.get()) == PA_CONTEXT_READY; }

    // Call with the main loop locked: waits until the operation is done or the connection fails.
    bool wait(pa_operation* raw)
    {
        if (!raw)
            return false;
        OperationHandle operation(raw);
        while (pa_operation_get_state(operation.get()) == PA_OPERATION_RUNNING) {
            if (!is_ready()) {
                pa_operation_cancel(operation.get());
                return false;
            }
            pa_threaded_mainloop_wait(loop());
        }
        return pa_operation_get_state(operation.get()) == PA_OPERATION_DONE;
    }

private:
    Connection() = default;

    static void on_state(pa_context*, void* self)
    {
        pa_threaded_mainloop_signal(static_cast<Connection*>(self)->loop(), 0);
    }

    std::unique_ptr<pa_threaded_mainloop, MainloopDeleter> m_loop;
    std::unique_ptr<pa_context, ContextDeleter> m_context;
};

struct SinkInfo {
    std::string name;
    std::string description;
    OutputConfig config;
};

struct ListRequest {
    Connection* connection;
    std::vector<Device> devices;
    std::vector<SinkInfo> sinks;
};

void collect_sink(pa_context*, pa_sink_info const* info, int eol, void* userdata)
{
    auto* request = static_cast<ListRequest*>(userdata);
    if (eol != 0 || !info) {
        pa_threaded_mainloop_signal(request->connection->loop(), 0);
        return;
    }
    SinkInfo sink;
    sink.name = info->name ? info->name : "";
    sink.description = info->description ? info->description : sink.name;
    sink.config = {info->sample_spec.rate, info->sample_spec.channels};
    request->sinks.push_back(sink);
    request->devices.push_back({sink.description, sink.name, Direction::Output});
}

void collect_source(pa_context*, pa_source_info const* info, int eol, void* userdata)
{
    auto* request = static_cast<ListRequest*>(userdata);
    if (eol != 0 || !info) {
        pa_threaded_mainloop_signal(request->connection->loop(), 0);
        return;
    }
    // A sink's monitor is not an input endpoint of its own.
    if (info->monitor_of_sink != PA_INVALID_INDEX)
        return;
    std::string name = info->name ? info->name : "";
    request->devices.push_back({info->description ? info->description : name, name, Direction::Input});
}

struct ServerRequest {
    Connection* connection;
    std::string default_sink;
    bool answered = false;
};

void collect_server(pa_context*, pa_server_info const* info, void* userdata)
{
    auto* request = static_cast<ServerRequest*>(userdata);
    if (info && info->default_sink_name) {
        request->default_sink = info->default_sink_name;
        request->answered = true;
    }
    pa_threaded_mainloop_signal(request->connection->loop(), 0);
}

void signal_success(pa_context*, int, void* userdata)
{
    pa_threaded_mainloop_signal(static_cast<Connection*>(userdata)->loop(), 0);
}

// About 200 ms queued at the server, refilled in steps of about 50 ms: few
// wake-ups for us and the server while playing. Pause and stop cut in at once
// all the same (a cork or a flush makes the server drop what it mixed ahead).
constexpr std::uint32_t buffer_parts_per_second = 5;
constexpr std::uint32_t request_parts_per_second = 20;

pa_buffer_attr buffer_attributes(OutputConfig config)
{
    std::uint32_t frame_bytes = sizeof(float) * config.channels;
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = frame_bytes * (config.sample_rate / buffer_parts_per_second);
    // Playback starts with the first frame queued, so a first sound never
    // waits for a fuller buffer.
    attributes.prebuf = frame_bytes;
    attributes.minreq = frame_bytes * (config.sample_rate / request_parts_per_second);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    return attributes;
}

// How often the server's timing is asked for while the stream plays; between
// answers the library interpolates.
constexpr auto timing_interval = std::chrono::milliseconds(1000);
// After the queue ran empty, what the device still holds is heard within the
// stream's latency; the stream corks only then, so that no end is cut short.
constexpr pa_usec_t quiet_margin_usec = 20'000;
constexpr pa_usec_t least_quiet_wait_usec = 100'000;

class PulseOutputStream final : public OutputStream, public OutputLink {
public:
    static std::unique_ptr<OutputStream> open(std::shared_ptr<Connection> connection, Device const& device,
                                              OutputConfig config, std::shared_ptr<Renderer> renderer)
    {
        if (config.sample_rate == 0 || config.channels == 0 || config.channels > PA_CHANNELS_MAX)
            return nullptr;
        auto stream = std::unique_ptr<PulseOutputStream>(new PulseOutputStream);
        stream->m_connection = std::move(connection);
        stream->m_config = config;
        stream->m_renderer = std::move(renderer);
        if (!stream->connect(device))
            return nullptr;
        // Outside the main loop's lock: wake() takes the renderer's link lock first, then ours.
        stream->m_renderer->link(stream.get());
        return stream;
    }

    ~PulseOutputStream() override
    {
        {
            MainloopLock lock(m_connection->loop());
            stop_quiet_timer();
            if (m_timing_operation) {
                pa_operation_cancel(m_timing_operation);
                pa_operation_unref(m_timing_operation);
                m_timing_operation = nullptr;
            }
            if (m_stream) {
                pa_stream_set_write_callback(m_stream, nullptr, nullptr);
                pa_stream_set_underflow_callback(m_stream, nullptr, nullptr);
                pa_stream_set_state_callback(m_stream, nullptr, nullptr);
                if (pa_stream_get_state(m_stream) == PA_STREAM_READY)
                    pa_stream_disconnect(m_stream);
                pa_stream_unref(m_stream);
                m_stream = nullptr;
            }
        }
        // The device thread no longer renders for us; a wake() that waited
        // for the lock has found no stream.
        m_renderer->link(nullptr);
    }

    OutputConfig config() const override { return m_config; }

    void pause() override
    {
        MainloopLock lock(m_connection->loop());
        if (!is_ready())
            return;
        m_paused = true;
        // What the device still held comes back to the queue: it is heard
        // after the resume, and the stream goes quiet only then.
        m_ran_out = m_ran_out || m_quiet_timer != nullptr;
        stop_quiet_timer();
        set_corked(true);
        report();
        refresh_timing(Timing::Now);
    }

    void resume() override
    {
        MainloopLock lock(m_connection->loop());
        if (!is_ready())
            return;
        m_paused = false;
        if (m_queue_empty) {
            fill();
            return;
        }
        set_corked(false);
        report();
        refresh_timing(Timing::Now);
        // Paused after the queue ran empty, the stream holds at most what the
        // device had mixed ahead; no underflow will tell when that is heard.
        if (!fill() && m_ran_out)
            quiet_once_heard();
        m_ran_out = false;
    }

    void wake() override
    {
        MainloopLock lock(m_connection->loop());
        if (is_ready())
            fill();
    }

private:
    enum class Timing { Now, Soon };

    PulseOutputStream() = default;

    // Call with the main loop unlocked; false when the stream cannot be opened.
    bool connect(Device const& device)
    {
        MainloopLock lock(m_connection->loop());
        if (!m_connection->is_ready())
            return false;
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, m_config.sample_rate,
                            static_cast<std::uint8_t>(m_config.channels)};
        pa_channel_map map;
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        m_stream = pa_stream_new(m_connection->context(), "Corvelin playback", &spec, &map);
        if (!m_stream)
            return false;
        pa_stream_set_state_callback(m_stream, &PulseOutputStream::on_state, this);
        pa_stream_set_write_callback(m_stream, &PulseOutputStream::on_write, this);
        pa_stream_set_underflow_callback(m_stream, &PulseOutputStream::on_underflow, this);

        auto attributes = buffer_attributes(m_config);
        // Timing is asked for only while the stream plays, so an idle stream
        // costs no wake-up; the library interpolates between answers.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                    PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING);
        if (pa_stream_connect_playback(m_stream, device.system_id.c_str(), &attributes, flags, nullptr,
                                       nullptr) < 0)
            return false;
        for (;;) {
            auto state = pa_stream_get_state(m_stream);
            if (state == PA_STREAM_READY)
                break;
            if (!PA_STREAM_IS_GOOD(state))
                return false;
            pa_threaded_mainloop_wait(m_connection->loop());
        }
        auto const* granted = pa_stream_get_buffer_attr(m_stream);
        m_buffer_bytes = granted ? granted->tlength : attributes.tlength;
        refresh_timing(Timing::Now);
        return true;
    }

    // Call with the main loop locked.
    bool is_ready() const { return m_stream && pa_stream_get_state(m_stream) == PA_STREAM_READY; }

    // Call with the main loop locked: writes what the renderer has, up to the
    // room the server asked for (an empty queue takes a whole buffer), and
    // plays it unless paused. True when something was written.
    bool fill()
    {
        if (!is_ready())
            return false;
        std::size_t const frame_bytes = sizeof(float) * m_config.channels;
        std::size_t room = pa_stream_writable_size(m_stream);
        if (room == static_cast<std::size_t>(-1))
            return false;
        bool wrote = false;
        bool replaced = false;
        for (;;) {
            if (m_queue_empty)
                room = std::max<std::size_t>(room, m_buffer_bytes);
            if (room < frame_bytes) {
                // A full queue still learns of a stop or a seek at once.
                if (!m_renderer->render(nullptr, 0).replaces_queued)
                    break;
                drop_queue();
                replaced = true;
                continue;
            }
            void* data = nullptr;
            std::size_t size = room;
            if (pa_stream_begin_write(m_stream, &data, &size) < 0 || !data)
                break;
            std::size_t frames = std::min(size, room) / frame_bytes;
            Rendered rendered;
            if (frames > 0)
                rendered = m_renderer->render(static_cast<float*>(data), frames);
            if (rendered.replaces_queued) {
                drop_queue();
                replaced = true;
            }
            std::size_t bytes = std::min(rendered.frame_count, frames) * frame_bytes;
            if (bytes == 0) {
                pa_stream_cancel_write(m_stream);
                break;
            }
            if (pa_stream_write(m_stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                break;
            wrote = true;
            m_queue_empty = false;
            room -= std::min(room, bytes);
            if (rendered.frame_count < frames)
                break;
        }
        if (wrote) {
            stop_quiet_timer();
            if (!m_paused)
                set_corked(false);
            refresh_timing(replaced ? Timing::Now : Timing::Soon);
            report();
        } else if (replaced) {
            go_quiet();
        }
        return wrote;
    }

    // Call with the main loop locked: the server discards what it has queued
    // and what it has mixed ahead of the device.
    void drop_queue()
    {
        if (auto* operation = pa_stream_flush(m_stream, nullptr, nullptr))
            pa_operation_unref(operation);
        m_queue_empty = true;
    }

    // Call with the main loop locked: nothing is left to play.
    void go_quiet()
    {
        stop_quiet_timer();
        set_corked(true);
        // What the cork handed back from the device is not to be heard later.
        drop_queue();
        m_renderer->report({0, std::chrono::steady_clock::now(), false});
    }

    // Call with the main loop locked.
    void set_corked(bool corked)
    {
        if (m_corked == corked)
            return;
        m_corked = corked;
        if (auto* operation = pa_stream_cork(m_stream, corked ? 1 : 0, nullptr, nullptr))
            pa_operation_unref(operation);
    }

    // Call with the main loop locked.
    void report()
    {
        pa_usec_t latency = 0;
        int negative = 0;
        if (!is_ready() || pa_stream_get_latency(m_stream, &latency, &negative) < 0)
            return; // no timing since the last flush yet; its answer reports
        std::uint64_t frames = negative ? 0 : latency * m_config.sample_rate / 1'000'000;
        m_renderer->report({frames, std::chrono::steady_clock::now(), !m_corked});
    }

    // Call with the main loop locked. At most one request is out at a time.
    void refresh_timing(Timing when)
    {
        auto now = std::chrono::steady_clock::now();
        if (m_timing_operation) {
            m_timing_again = m_timing_again || when == Timing::Now;
            return;
        }
        if (when == Timing::Soon && now - m_timing_asked < timing_interval)
            return;
        m_timing_asked = now;
        m_timing_operation = pa_stream_update_timing_info(m_stream, &PulseOutputStream::on_timing, this);
    }

    // Call with the main loop locked.
    void stop_quiet_timer()
    {
        if (m_quiet_timer) {
            m_connection->api()->time_free(m_quiet_timer);
            m_quiet_timer = nullptr;
        }
    }

    static void on_state(pa_stream*, void* self)
    {
        pa_threaded_mainloop_signal(static_cast<PulseOutputStream*>(self)->m_connection->loop(), 0);
    }

    static void on_write(pa_stream*, std::size_t, void* userdata)
    {
        static_cast<PulseOutputStream*>(userdata)->fill();
    }

    // The server's queue ran empty: play what has come meanwhile, or cork
    // once what the device still holds has been heard.
    static void on_underflow(pa_stream*, void* userdata)
    {
        auto* self = static_cast<PulseOutputStream*>(userdata);
        if (self->fill())
            return;
        self->report();
        self->quiet_once_heard();
    }

    // Call with the main loop locked: corks once what is queued has been
    // heard, unless samples come first. One timer, not a poll.
    void quiet_once_heard()
    {
        if (m_quiet_timer)
            return;
        // Never less than the device may hold: the cork would hand that back
        // unheard, and the end of the sound would be cut short.
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(m_stream, &latency, &negative) < 0 || negative)
            latency = 0;
        latency = std::max(latency, least_quiet_wait_usec);
        m_quiet_timer =
            pa_context_rttime_new(m_connection->context(), pa_rtclock_now() + latency + quiet_margin_usec,
                                  &PulseOutputStream::on_quiet, this);
    }

    static void on_quiet(pa_mainloop_api*, pa_time_event*, timeval const*, void* userdata)
    {
        auto* self = static_cast<PulseOutputStream*>(userdata);
        self->stop_quiet_timer();
        if (!self->m_paused && !self->fill())
            self->go_quiet();
    }

    static void on_timing(pa_stream*, int success, void* userdata)
    {
        auto* self = static_cast<PulseOutputStream*>(userdata);
        if (self->m_timing_operation) {
            pa_operation_unref(self->m_timing_operation);
            self->m_timing_operation = nullptr;
        }
        if (success)
            self->report();
        if (self->m_timing_again) {
            self->m_timing_again = false;
            self->refresh_timing(Timing::Now);
        }
    }

    std::shared_ptr<Connection> m_connection;
    OutputConfig m_config;
    std::shared_ptr<Renderer> m_renderer;
    // The rest is protected by the main loop lock.
    pa_stream* m_stream = nullptr;
    std::size_t m_buffer_bytes = 0;
    bool m_paused = false;     // by pause() and resume()
    bool m_corked = true;      // what was asked of the server last
    bool m_queue_empty = true; // nothing of ours is queued at the server
    bool m_ran_out = false;    // paused after the queue ran empty
    pa_time_event* m_quiet_timer = nullptr;
    pa_operation* m_timing_operation = nullptr;
    bool m_timing_again = false;
    std::chrono::steady_clock::time_point m_timing_asked;
};

class PulseHost final : public AudioHost {
public:
    std::optional<Device> default_output_device() override
    {
        auto connection = connect();
        if (!connection)
            return std::nullopt;
        MainloopLock lock(connection->loop());
        ServerRequest server{connection.get()};
        if (!connection->wait(pa_context_get_server_info(connection->context(), &collect_server, &server)) ||
            !server.answered)
            return std::nullopt;
        auto sink = sink_by_name(*connection, server.default_sink);
        if (!sink)
            return std::nullopt;
        return Device{sink->description, sink->name, Direction::Output};
    }

    std::optional<std::vector<Device>> active_endpoints() override
    {
        auto connection = connect();
        if (!connection)
            return std::nullopt;
        MainloopLock lock(connection->loop());
        ListRequest request{connection.get()};
        if (!connection->wait(pa_context_get_sink_info_list(connection->context(), &collect_sink, &request)))
            return std::nullopt;
        if (!connection->wait(
                pa_context_get_source_info_list(connection->context(), &collect_source, &request)))
            return std::nullopt;
        return std::move(request.devices);
    }

    std::vector<Device> output_devices() override
    {
        auto connection = connect();
        if (!connection)
            return {};
        MainloopLock lock(connection->loop());
        ListRequest request{connection.get()};
        if (!connection->wait(pa_context_get_sink_info_list(connection->context(), &collect_sink, &request)))
            return {};
        return std::move(request.devices);
    }

    std::optional<std::string> device_name(Device const& device) override
    {
        auto connection = connect();
        if (!connection)
            return std::nullopt;
        if (device.direction == Direction::Input)
            return lookup_source_name(*connection, device);
        MainloopLock lock(connection->loop());
        auto sink = sink_by_name(*connection, device.system_id);
        if (!sink)
            return std::nullopt;
        return sink->description;
    }

    std::optional<OutputConfig> default_output_config(Device const& device) override
    {
        if (device.direction != Direction::Output)
            return std::nullopt;
        auto connection = connect();
        if (!connection)
            return std::nullopt;
        MainloopLock lock(connection->loop());
        auto sink = sink_by_name(*connection, device.system_id);
        if (!sink || sink->config.sample_rate == 0 || sink->config.channels == 0)
            return std::nullopt;
        return sink->config;
    }

    std::unique_ptr<OutputStream> open_output_stream(Device const& device, OutputConfig config,
                                                     std::shared_ptr<Renderer> renderer) override
    {
        if (device.direction != Direction::Output || !renderer)
            return nullptr;
        auto connection = connect();
        if (!connection)
            return nullptr;
        return PulseOutputStream::open(std::move(connection), device, config, std::move(renderer));
    }

private:
    // Reuses the connection while it is good; a server that went away (or was
    // never there) is asked again on the next call.
    std::shared_ptr<Connection> connect()
    {
        std::lock_guard lock(m_mutex);
        if (m_connection) {
            MainloopLock loop_lock(m_connection->loop());
            if (m_connection->is_ready())
                return m_connection;
        }
        m_connection = Connection::create();
        return m_connection;
    }

    static std::optional<std::string> lookup_source_name(Connection& connection, Device const& device)
    {
        MainloopLock lock(connection.loop());
        ListRequest request{&connection};
        if (!connection.wait(
                pa_context_get_source_info_list(connection.context(), &collect_source, &request)))
            return std::nullopt;
        for (auto& found : request.devices) {
            if (found.system_id == device.system_id)
                return found.name;
        }
        return std::nullopt;
    }

    // Call with the main loop locked.
    static std::optional<SinkInfo> sink_by_name(Connection& connection, std::string const& name)
    {
        ListRequest request{&connection};
        if (!connection.wait(pa_context_get_sink_info_by_name(connection.context(), name.c_str(),
                                                              &collect_sink, &request)))
            return std::nullopt;
        if (request.sinks.empty())
            return std::nullopt;
        return request.sinks.front();
    }

    std::mutex m_mutex;
    std::shared_ptr<Connection> m_connection; // Protected by m_mutex
};

// Watches the server's default sink. Server events arrive on the main loop's
// thread, which must not block; the names are handed to a notifier thread that
// runs the callback.
class PulseDefaultDeviceWatcher final : public DefaultDeviceWatcher {
public:
    static Result<std::unique_ptr<DefaultDeviceWatcher>> create(Callback callback)
    {
        auto watcher = std::unique_ptr<PulseDefaultDeviceWatcher>(new PulseDefaultDeviceWatcher);
        watcher->m_connection = Connection::create();
        if (!watcher->m_connection)
            return Error{"cannot connect to the sound server"};
        auto [sender, receiver] = runtime::make_channel<std::string>();
        watcher->m_names.emplace(std::move(sender));
        {
            auto& connection = *watcher->m_connection;
            MainloopLock lock(connection.loop());
            ServerRequest server{&connection};
            if (connection.wait(pa_context_get_server_info(connection.context(), &collect_server, &server)))
                watcher->m_last_default_sink = server.default_sink;
            pa_context_set_subscribe_callback(connection.context(), &PulseDefaultDeviceWatcher::on_event,
                                              watcher.get());
            if (!connection.wait(pa_context_subscribe(connection.context(), PA_SUBSCRIPTION_MASK_SERVER,
                                                      &signal_success, &connection)))
                return Error{"cannot subscribe to the sound server's changes"};
        }
        watcher->m_notifier =
            std::thread([callback = std::move(callback), receiver = std::move(receiver)]() mutable {
                while (auto name = receiver.receive())
                    callback(*name);
            });
        return watcher;
    }

    ~PulseDefaultDeviceWatcher() override
    {
        if (m_connection) {
            MainloopLock lock(m_connection->loop());
            pa_context_set_subscribe_callback(m_connection->context(), nullptr, nullptr);
            m_names.reset();
        }
        m_connection.reset();
        m_names.reset();
        if (m_notifier.joinable()) {
            if (m_notifier.get_id() == std::this_thread::get_id())
                m_notifier.detach();
            else
                m_notifier.join();
        }
    }

private:
    PulseDefaultDeviceWatcher() = default;

    static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t,
                         void* userdata)
    {
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER)
            return;
        if (auto* operation =
                pa_context_get_server_info(context, &PulseDefaultDeviceWatcher::on_server, userdata))
            pa_operation_unref(operation);
    }

    static void on_server(pa_context* context, pa_server_info const* info, void* userdata)
    {
        auto* self = static_cast<PulseDefaultDeviceWatcher*>(userdata);
        if (!info || !info->default_sink_name)
            return;
        // The server also announces a changed default source; only a new default sink counts.
        if (self->m_last_default_sink == info->default_sink_name)
            return;
        self->m_last_default_sink = info->default_sink_name;
        if (auto* operation = pa_context_get_sink_info_by_name(context, info->default_sink_name,
                                                               &PulseDefaultDeviceWatcher::on_sink, userdata))
            pa_operation_unref(operation);
    }

    static void on_sink(pa_context*, pa_sink_info const* info, int eol, void* userdata)
    {
        auto* self = static_cast<PulseDefaultDeviceWatcher*>(userdata);
        if (eol != 0 || !info || !self->m_names)
            return;
        self->m_names->send(info->description ? info->description : (info->name ? info->name : ""));
    }

    std::shared_ptr<Connection> m_connection;
    std::string m_last_default_sink;                     // Used on the main loop's thread only
    std::optional<runtime::Sender<std::string>> m_names; // Protected by the main loop lock
    std::thread m_notifier;
};

} // namespace

std::shared_ptr<AudioHost> AudioHost::create_default()
{
    return std::make_shared<PulseHost>();
}

Result<std::unique_ptr<DefaultDeviceWatcher>> DefaultDeviceWatcher::create(Callback callback)
{
    return PulseDefaultDeviceWatcher::create(std::move(callback));
}

} // namespace corvelin::audio
