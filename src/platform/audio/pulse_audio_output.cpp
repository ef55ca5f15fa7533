// PulseAudio backend of the audio output library: devices are sinks, named by
// their description; a stream is a playback stream on one named sink, fed from
// the Renderer in the write callback. The context never spawns a server.

#include "platform/audio/audio_output.h"
#include "platform/runtime/channel.h"

#include <pulse/pulseaudio.h>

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

class PulseOutputStream final : public OutputStream {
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

        MainloopLock lock(stream->m_connection->loop());
        if (!stream->m_connection->is_ready())
            return nullptr;
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.sample_rate,
                            static_cast<std::uint8_t>(config.channels)};
        pa_channel_map map;
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        stream->m_stream = pa_stream_new(stream->m_connection->context(), "Corvelin playback", &spec, &map);
        if (!stream->m_stream)
            return nullptr;
        pa_stream_set_state_callback(stream->m_stream, &PulseOutputStream::on_state, stream.get());
        pa_stream_set_write_callback(stream->m_stream, &PulseOutputStream::on_write, stream.get());

        // About 40 ms queued at the server: short enough for pause and volume to feel immediate.
        std::uint32_t frame_bytes = sizeof(float) * config.channels;
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = frame_bytes * (config.sample_rate / 25);
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = frame_bytes * (config.sample_rate / 100);
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_playback(stream->m_stream, device.system_id.c_str(), &attributes, flags,
                                       nullptr, nullptr) < 0)
            return nullptr;
        for (;;) {
            auto state = pa_stream_get_state(stream->m_stream);
            if (state == PA_STREAM_READY)
                break;
            if (!PA_STREAM_IS_GOOD(state))
                return nullptr;
            pa_threaded_mainloop_wait(stream->m_connection->loop());
        }
        return stream;
    }

    ~PulseOutputStream() override
    {
        MainloopLock lock(m_connection->loop());
        if (m_stream) {
            pa_stream_set_write_callback(m_stream, nullptr, nullptr);
            pa_stream_set_state_callback(m_stream, nullptr, nullptr);
            if (pa_stream_get_state(m_stream) == PA_STREAM_READY)
                pa_stream_disconnect(m_stream);
            pa_stream_unref(m_stream);
        }
    }

    OutputConfig config() const override { return m_config; }

    // A corked stream costs neither us nor the server a wake-up.
    void pause() override { set_corked(1); }
    void resume() override { set_corked(0); }

private:
    PulseOutputStream() = default;

    void set_corked(int corked)
    {
        MainloopLock lock(m_connection->loop());
        if (m_stream && pa_stream_get_state(m_stream) == PA_STREAM_READY) {
            if (auto* operation = pa_stream_cork(m_stream, corked, nullptr, nullptr))
                pa_operation_unref(operation);
        }
    }

    static void on_state(pa_stream*, void* self)
    {
        pa_threaded_mainloop_signal(static_cast<PulseOutputStream*>(self)->m_connection->loop(), 0);
    }

    static void on_write(pa_stream* stream, std::size_t byte_count, void* userdata)
    {
        auto* self = static_cast<PulseOutputStream*>(userdata);
        std::size_t frame_bytes = sizeof(float) * self->m_config.channels;
        while (byte_count >= frame_bytes) {
            void* data = nullptr;
            std::size_t writable = byte_count;
            if (pa_stream_begin_write(stream, &data, &writable) < 0 || !data)
                return;
            std::size_t frames = writable / frame_bytes;
            if (frames == 0) {
                pa_stream_cancel_write(stream);
                return;
            }
            self->m_renderer->render(static_cast<float*>(data), frames);
            if (pa_stream_write(stream, data, frames * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                return;
            byte_count -= std::min(byte_count, frames * frame_bytes);
        }
    }

    std::shared_ptr<Connection> m_connection;
    pa_stream* m_stream = nullptr;
    OutputConfig m_config;
    std::shared_ptr<Renderer> m_renderer;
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
    static std::unique_ptr<DefaultDeviceWatcher> create(Callback callback)
    {
        auto watcher = std::unique_ptr<PulseDefaultDeviceWatcher>(new PulseDefaultDeviceWatcher);
        watcher->m_connection = Connection::create();
        if (!watcher->m_connection)
            return nullptr;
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
                return nullptr;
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

std::unique_ptr<DefaultDeviceWatcher> DefaultDeviceWatcher::create(Callback callback)
{
    return PulseDefaultDeviceWatcher::create(std::move(callback));
}

} // namespace corvelin::audio
