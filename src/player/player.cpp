#include "player/player.h"

#include "platform/decode/decoder.h"
#include "platform/log/log.h"

#include <chrono>
#include <limits>
#include <utility>
#include <thread>

namespace corvelin::player {

using namespace std::chrono_literals;

namespace {

// 61 minutes: the length of a track nobody knows the length of.
constexpr u128 unknown_length_ms = 3'660'000;

u128 to_milliseconds(decode::Nanoseconds duration)
{
    auto count = duration.count();
    return count <= 0 ? 0 : static_cast<u128>(count) / 1'000'000;
}

decode::Nanoseconds from_milliseconds(std::uint64_t position_ms)
{
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<decode::Nanoseconds::rep>::max() / 1'000'000);
    // Beyond about 292 years the position cannot be held; it is past any end anyway.
    if (position_ms > limit)
        return decode::Nanoseconds::max();
    return std::chrono::seconds(position_ms / 1000) + decode::Nanoseconds((position_ms % 1000) * 1'000'000);
}

std::shared_ptr<Sink> copy_sink(SinkCell& cell)
{
    std::shared_lock lock(cell.mutex);
    return cell.sink;
}

// Called by the output device's decoding thread when the queue reaches the
// marker behind a track that played to its end.
std::function<void()> make_track_end(runtime::Sender<PlayEvent> events, std::shared_ptr<AppHandle> app)
{
    return [events = std::move(events), app = std::move(app)] {
        events.send({PlayStatus::Stop, std::nullopt});
        app->emit_to_main(event::ended, text_payload("onended"));
    };
}

void on_default_device_changed(std::string const& name, std::shared_ptr<TextCell> const& device_name,
                               runtime::Sender<PlayEvent> const& events, std::shared_ptr<AppHandle> const& app)
{
    app->print_line("当前默认输出设备: " + name);
    {
        std::lock_guard lock(device_name->mutex);
        if (!device_name->value || *device_name->value == name)
            return;
    }
    log::info(log::target::player, "默认输出设备发生变化，重置播放器");
    events.send({PlayStatus::Destory, std::nullopt});
    std::lock_guard player_lock(app->player_mutex());
    // A "change_dev" may have run while this waited for the mutex: the device
    // it opened is the one to compare with now.
    {
        std::lock_guard lock(device_name->mutex);
        if (!device_name->value || *device_name->value == name)
            return;
    }
    if (auto* player = app->player())
        player->release();
    app->emit_to_main(event::device_change, "0");
}

} // namespace

std::unique_ptr<Player> Player::create(std::shared_ptr<AppHandle> app, Options options)
{
    auto player = std::unique_ptr<Player>(new Player);
    player->m_app = std::move(app);
    player->m_host = options.host ? std::move(options.host) : audio::AudioHost::create_default();
    player->m_runtime = options.runtime ? std::move(options.runtime) : runtime::TaskRuntime::shared();

    // Without a usable default device the player starts without output.
    if (auto device = player->m_host->default_output_device()) {
        if (auto config = player->m_host->default_output_config(*device)) {
            auto sink = Sink::create(*config);
            auto stream = sink ? player->m_host->open_output_stream(*device, *config, sink->renderer()) : nullptr;
            if (stream) {
                player->m_output_stream = std::move(stream);
                player->m_sink->sink = std::move(sink);
                player->m_device_name->value = device->name;
            }
        }
    }

    auto [sender, receiver] = runtime::make_channel<PlayEvent>();
    player->m_events.emplace(sender);
    try {
        std::thread(progress_loop, std::move(receiver), player->m_sink, player->m_app).detach();
    } catch (std::system_error const&) {
        return nullptr;
    }

    player->m_device_watch = audio::DefaultDeviceWatcher::create(
        [device_name = player->m_device_name, events = sender, app = player->m_app](std::string const& name) {
            on_default_device_changed(name, device_name, events, app);
        });
    return player;
}

Player::~Player()
{
    m_output_stream.reset();
    {
        std::unique_lock lock(m_sink->mutex);
        auto sink = std::move(m_sink->sink);
        lock.unlock();
    }
    m_events.reset();
    m_device_watch.reset();
}

std::shared_ptr<Sink> Player::current_sink()
{
    return copy_sink(*m_sink);
}

void Player::send(PlayEvent play_event)
{
    if (m_events)
        m_events->send(play_event);
}

void Player::emit(std::string_view name, std::string payload)
{
    m_app->emit_to_main(name, std::move(payload));
}

PlayResult Player::prepare(float volume)
{
    {
        std::lock_guard lock(m_device_name->mutex);
        if (!m_device_name->value)
            return {PlayStatus::Err, std::string(message::no_device)};
    }
    if (auto sink = current_sink())
        sink->set_volume(volume);
    return {PlayStatus::Playing, std::string(message::success)};
}

PlayResult Player::play_with_file(PlayWithFile const& request)
{
    auto prepared = prepare(request.volume);
    if (prepared.play_status == PlayStatus::Err)
        return prepared;
    {
        std::lock_guard lock(m_current_audio_id->mutex);
        m_current_audio_id->value = request.audio_id;
    }
    auto reader = decode::open_file_reader(request.audio_path);
    if (!reader)
        return {PlayStatus::Err, std::string(message::file_not_found)};
    auto decoder = decode::Decoder::create(std::move(reader));
    if (!decoder)
        return {PlayStatus::Err, std::string(message::decode_failed)};

    u128 length = unknown_length_ms;
    if (auto duration = decoder->total_duration())
        length = to_milliseconds(*duration);
    else if (request.refer_duration)
        length = *request.refer_duration * 1000;

    auto sink = current_sink();
    if (!sink)
        return {PlayStatus::Err, std::string(message::no_device)};
    sink->append(std::move(decoder));
    sink->append_callback(make_track_end(*m_events, m_app));

    send({PlayStatus::Playing, length});
    emit(event::metadata, metadata_payload(length));
    emit(event::start, text_payload("onstart"));
    emit(event::status_change, PlayResult{PlayStatus::Playing, std::string(message::success)}.to_json());

    // The front end's buffer bar fills over about a second for a local file.
    for (int step = 0; step <= 100; ++step) {
        emit(event::buffer, fraction_payload(static_cast<float>(step) / 100.0f));
        std::this_thread::sleep_for(10ms);
    }
    return {PlayStatus::Playing, std::string(message::success)};
}

void Player::play_or_pause()
{
    auto sink = current_sink();
    if (!sink)
        return;
    if (sink->is_paused()) {
        sink->play();
        emit(event::status_change, PlayResult{PlayStatus::Playing, ""}.to_json());
    } else {
        sink->pause();
        emit(event::status_change, PlayResult{PlayStatus::Pause, ""}.to_json());
    }
}

void Player::set_volume(float volume)
{
    if (auto sink = current_sink())
        sink->set_volume(volume);
}

void Player::seek(std::uint64_t position_ms)
{
    // A refused seek is neither answered nor reported.
    if (auto sink = current_sink())
        sink->seek(from_milliseconds(position_ms));
}

std::optional<PlayResult> Player::reset()
{
    {
        std::lock_guard lock(m_current_audio_id->mutex);
        m_current_audio_id->value.reset();
    }
    auto sink = current_sink();
    if (!sink)
        return PlayResult{PlayStatus::Err, std::string(message::no_device)};
    if (!sink->empty()) {
        log::info(log::target::player, "需要发出结束信号");
        sink->stop();
        emit(event::status_change, PlayResult{PlayStatus::Stop, ""}.to_json());
        send({PlayStatus::Stop, std::nullopt});
    } else {
        log::info(log::target::player, "不需要发出结束信号");
    }
    if (sink->is_paused())
        sink->play();
    return std::nullopt;
}

PlayResult Player::status()
{
    std::lock_guard lock(m_device_name->mutex);
    if (!m_device_name->value)
        return {PlayStatus::Err, std::string(message::no_device)};
    auto sink = current_sink();
    if (!sink || sink->empty())
        return {PlayStatus::Stop, std::string(message::success)};
    return {sink->is_paused() ? PlayStatus::Pause : PlayStatus::Playing, std::string(message::success)};
}

std::optional<std::string> Player::current_device()
{
    std::lock_guard lock(m_device_name->mutex);
    return m_device_name->value;
}

std::vector<std::string> Player::output_device_names()
{
    std::vector<std::string> names;
    for (auto& device : m_host->output_devices())
        names.push_back(device.name);
    return names;
}

void Player::change_device(std::string const& name)
{
    auto without_output = [this] {
        std::shared_ptr<Sink> dropped;
        {
            std::unique_lock lock(m_sink->mutex);
            dropped = std::move(m_sink->sink);
        }
        {
            std::lock_guard lock(m_device_name->mutex);
            m_device_name->value.reset();
        }
        m_output_stream.reset();
    };

    auto endpoints = m_host->active_endpoints();
    if (!endpoints)
        return without_output();
    std::optional<audio::Device> chosen;
    for (auto& endpoint : *endpoints) {
        if (endpoint.name == name) {
            chosen = endpoint;
            break;
        }
    }
    if (!chosen)
        return without_output();
    auto new_name = m_host->device_name(*chosen);
    auto config = m_host->default_output_config(*chosen);
    if (!new_name || !config)
        return without_output();

    if (auto old_sink = current_sink()) {
        old_sink->clear();
        send({PlayStatus::Destory, std::nullopt});
    }
    emit(event::device_change, "0");

    auto sink = Sink::create(*config);
    auto stream = sink ? m_host->open_output_stream(*chosen, *config, sink->renderer()) : nullptr;
    if (!stream)
        return without_output();
    std::shared_ptr<Sink> old_sink;
    {
        std::unique_lock lock(m_sink->mutex);
        old_sink = std::exchange(m_sink->sink, std::move(sink));
    }
    {
        std::lock_guard lock(m_device_name->mutex);
        m_device_name->value = *new_name;
    }
    m_output_stream = std::move(stream);
}

void Player::release()
{
    std::shared_ptr<Sink> dropped;
    {
        std::unique_lock lock(m_sink->mutex);
        dropped = std::move(m_sink->sink);
    }
    dropped.reset();
    {
        std::lock_guard lock(m_device_name->mutex);
        m_device_name->value.reset();
    }
    m_output_stream.reset();
    {
        std::lock_guard lock(m_current_audio_id->mutex);
        m_current_audio_id->value.reset();
    }
}

void progress_loop(runtime::Receiver<PlayEvent> events, std::shared_ptr<SinkCell> sink_cell,
                   std::shared_ptr<AppHandle> app)
{
    while (auto taken = events.receive()) {
        log::info(log::target::player, "收到播放器事件:" + taken->debug_form());
        auto sink = copy_sink(*sink_cell);
        if (!sink)
            continue;
        PlayEvent governing = *taken;
        while (!sink->empty()) {
            PlayEvent further;
            if (events.try_receive(further) == runtime::TryReceive::Item) {
                if (further.play_status != PlayStatus::Playing) {
                    log::info(log::target::player, "结束播放器进度上报：" + further.debug_form());
                    break;
                }
                governing = further;
            }
            u128 current = to_milliseconds(sink->position());
            app->emit_to_main(event::time_update, progress_payload(governing.total_duration, current));
            std::this_thread::sleep_for(500ms);
        }
    }
}

} // namespace corvelin::player
