/*
 * Runs audio playback on one output device: Player owns the output stream and shares its sink,
 * device name, current song and precache queue with background work through mutex-guarded cells.
 * Local files are decoded and queued at once; streamed songs are started by runtime tasks that
 * poll the download buffer and queue a decoder only while their request, checked by audio id and a
 * request counter, is still current. A detached progress thread reads PlayEvent messages and
 * reports the position every 500 ms while a sink has sound queued. A precache worker downloads
 * upcoming songs into the cache folder, one task per wake-up.
 */
#include "player/player.h"

#include "platform/decode/decoder.h"
#include "platform/http/http_download.h"
#include "platform/log/log.h"
#include "player/cache_file.h"
#include "player/stream.h"

#include <chrono>
#include <limits>
#include <thread>
#include <utility>

namespace corvelin::player {

using namespace std::chrono_literals;

namespace {

// 61 minutes: the length of a track nobody knows the length of.
constexpr u128 unknown_length_ms = 3'660'000;

u128 to_milliseconds(decode::Nanoseconds duration)
{
    auto count = duration.count();
    // Negative durations become 0; 2,500,000,000 ns gives 2500 ms.
    return count <= 0 ? 0 : static_cast<u128>(count) / 1'000'000;
}

decode::Nanoseconds from_milliseconds(std::uint64_t position_ms)
{
    // The limit is the largest millisecond count whose nanosecond count still fits the
    // representation.
    constexpr auto limit =
        static_cast<std::uint64_t>(std::numeric_limits<decode::Nanoseconds::rep>::max() / 1'000'000);
    // Beyond about 292 years the position cannot be held; it is past any end anyway.
    if (position_ms > limit)
        return decode::Nanoseconds::max();
    // Splitting off whole seconds keeps the multiplication small: 1500 ms becomes 1 s plus
    // 500,000,000 ns.
    return std::chrono::seconds(position_ms / 1000) + decode::Nanoseconds((position_ms % 1000) * 1'000'000);
}

// What the container states, else what the library knows, else 61 minutes.
u128 track_length(decode::Decoder const& decoder, std::optional<u128> refer_duration)
{
    if (auto duration = decoder.total_duration())
        return to_milliseconds(*duration);
    // refer_duration is scaled by 1000, so 215 becomes 215000 ms.
    if (refer_duration)
        return *refer_duration * 1000;
    return unknown_length_ms;
}

// Takes the sink out of its cell and stops it, without the cell's lock held:
// the progress thread may still hold a copy, and a sink dropped with sounds
// queued would keep it reporting a position that no longer moves.
void drop_sink(SinkCell& cell)
{
    std::shared_ptr<Sink> sink;
    {
        std::unique_lock lock(cell.mutex);
        sink = std::move(cell.sink);
    }
    if (sink)
        sink->stop();
}

std::shared_ptr<Sink> copy_sink(SinkCell& cell)
{
    std::shared_lock lock(cell.mutex);
    // The returned copy keeps the sink alive after the shared lock is released, even if another
    // thread swaps it out.
    return cell.sink;
}

// Called by the output device's decoding thread when the queue reaches the
// marker behind a track that played to its end.
std::function<void()> make_track_end(runtime::Sender<PlayEvent> events, std::shared_ptr<AppHandle> app)
{
    return [events = std::move(events), app = std::move(app)] {
        // Stop ends the progress thread's reporting run for this sink.
        events.send({PlayStatus::Stop, std::nullopt});
        app->emit_to_main(event::ended, text_payload("onended"));
    };
}

void on_default_device_changed(std::string const& name, std::shared_ptr<TextCell> const& device_name,
                               runtime::Sender<PlayEvent> const& events,
                               std::shared_ptr<AppHandle> const& app)
{
    app->print_line("当前默认输出设备: " + name);
    {
        std::lock_guard lock(device_name->mutex);
        // Nothing happens while no device is open or when the new default is the device already in
        // use.
        if (!device_name->value || *device_name->value == name)
            return;
    }
    log::info(log::target::player, "默认输出设备发生变化，重置播放器");
    // Destory is not Playing, so the progress thread ends its current run.
    events.send({PlayStatus::Destory, std::nullopt});
    app->with_player([&](Player* player) {
        // A "change_dev" may have run while this waited for the mutex: the
        // device it opened is the one to compare with now.
        {
            std::lock_guard lock(device_name->mutex);
            if (!device_name->value || *device_name->value == name)
                return;
        }
        if (player)
            player->release();
        // The front end is told that the output was dropped.
        app->emit_to_main(event::device_change, "0");
    });
}

} // namespace

Result<std::unique_ptr<Player>> Player::create(std::shared_ptr<AppHandle> app, Options options)
{
    auto player = std::unique_ptr<Player>(new Player);
    player->m_app = std::move(app);
    // Defaults are taken only where the options leave a field empty.
    player->m_host = options.host ? std::move(options.host) : audio::AudioHost::create_default();
    player->m_runtime = options.runtime ? std::move(options.runtime) : runtime::TaskRuntime::shared();

    // Without a usable default device the player starts without output.
    if (auto device = player->m_host->default_output_device()) {
        if (auto config = player->m_host->default_output_config(*device)) {
            // The sink exists before the stream because the stream is opened with its renderer;
            // only when the stream opens are sink, stream and device name stored, so the three are
            // set together or not at all.
            auto created = Sink::create(*config);
            auto sink = created ? std::move(created).value() : nullptr;
            auto stream =
                sink ? player->m_host->open_output_stream(*device, *config, sink->renderer()) : nullptr;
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
        // Detached, the thread holds its own shared references to the sink cell and the app handle
        // and runs until its receive yields nothing.
        std::thread(progress_loop, std::move(receiver), player->m_sink, player->m_app).detach();
    } catch (std::system_error const& error) {
        return Error{std::string("progress thread not started: ") + error.what()};
    }

    player->m_audio_cache_directory = options.audio_cache_directory;
    if (!player->m_audio_cache_directory.empty()) {
        player->m_runtime->spawn([directory = player->m_audio_cache_directory] {
            // A one-minute age counts temporaries as leftovers while sparing files that a running
            // download is still writing.
            remove_stale_temporaries(directory, std::chrono::minutes(1));
        });
    }
    auto [wake_sender, wake_receiver] = runtime::make_channel<float>();
    player->m_precache_signal.emplace(std::move(wake_sender));
    // The worker blocks on its receive and so holds one runtime worker for good.
    player->m_runtime->spawn([receiver = std::make_shared<runtime::Receiver<float>>(std::move(wake_receiver)),
                              queue = player->m_precache_queue, directory = player->m_audio_cache_directory] {
        precache_worker(std::move(*receiver), queue, directory);
    });

    // Without a subscription a change of the default device goes unnoticed; playback is not affected.
    auto watch = audio::DefaultDeviceWatcher::create(
        [device_name = player->m_device_name, events = sender, app = player->m_app](std::string const& name) {
            // The callback captures shared cells and a sender copy rather than the player, and it
            // reaches the player only through app->with_player.
            on_default_device_changed(name, device_name, events, app);
        });
    if (watch)
        player->m_device_watch = std::move(watch).value();
    return player;
}

Player::~Player()
{
    // The stream is closed first, then the sink is taken out and stopped; resetting m_events and
    // m_precache_signal gives up the player's senders to the progress thread and the precache
    // worker.
    m_output_stream.reset();
    drop_sink(*m_sink);
    m_events.reset();
    m_precache_signal.reset();
    m_device_watch.reset();
}

std::shared_ptr<Sink> Player::current_sink()
{
    return copy_sink(*m_sink);
}

void Player::send(PlayEvent play_event)
{
    // m_events is empty only before create has made the channel or after the destructor has reset
    // it.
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
        // No device name means no working output, so nothing can play.
        if (!m_device_name->value)
            return {PlayStatus::Err, std::string(message::no_device)};
    }
    if (auto sink = current_sink())
        sink->set_volume(volume);
    return {PlayStatus::Playing, std::string(message::success)};
}

Result<void, PlayResult> Player::begin_play(float volume, std::string const& audio_id)
{
    if (auto prepared = prepare(volume); prepared.play_status == PlayStatus::Err)
        return prepared;
    std::lock_guard lock(m_current_audio_id->mutex);
    m_current_audio_id->value = audio_id;
    // Bumping the counter makes any pending stream start for an earlier request give up, even one
    // for the same audio id: a start holding number 5 sees 6 and stops.
    ++m_current_audio_id->request;
    return {};
}

PlayResult Player::play_with_file(PlayWithFile const& request)
{
    if (auto begun = begin_play(request.volume, request.audio_id); !begun)
        return begun.error();
    auto reader = decode::open_file_reader(request.audio_path);
    if (!reader)
        return {PlayStatus::Err, std::string(message::file_not_found)};
    auto created = decode::Decoder::create(std::move(reader));
    if (!created)
        return {PlayStatus::Err, std::string(message::decode_failed)};
    auto decoder = std::move(created).value();

    u128 length = track_length(*decoder, request.refer_duration);

    auto sink = current_sink();
    if (!sink)
        return {PlayStatus::Err, std::string(message::no_device)};
    sink->append(std::move(decoder));
    sink->append_callback(make_track_end(*m_events, m_app));

    // The Playing event starts the progress thread's reporting, with this length as the total.
    send({PlayStatus::Playing, length});
    emit(event::metadata, metadata_payload(length));
    emit(event::start, text_payload("onstart"));
    emit(event::status_change, PlayResult{PlayStatus::Playing, std::string(message::success)}.to_json());

    // The front end's buffer bar fills over about a second for a local file.
    for (int step = 0; step <= 100; ++step) {
        // The call blocks through all 101 steps, from 0 to 1 in hundredths, before it answers.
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
    // Sink and output stream are paused and resumed together, and the emitted status carries an
    // empty message.
    if (sink->is_paused()) {
        sink->play();
        if (m_output_stream)
            m_output_stream->resume();
        emit(event::status_change, PlayResult{PlayStatus::Playing, ""}.to_json());
    } else {
        sink->pause();
        if (m_output_stream)
            m_output_stream->pause();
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
        // Clearing the id and bumping the counter stops any stream start still waiting for its
        // buffer.
        ++m_current_audio_id->request;
    }
    auto sink = current_sink();
    if (!sink)
        return PlayResult{PlayStatus::Err, std::string(message::no_device)};
    if (!sink->empty()) {
        log::info(log::target::player, "需要发出结束信号");
        // The Stop event ends the progress thread's run; an empty sink has no run to end, so
        // nothing is reported.
        sink->stop();
        emit(event::status_change, PlayResult{PlayStatus::Stop, ""}.to_json());
        send({PlayStatus::Stop, std::nullopt});
    } else {
        log::info(log::target::player, "不需要发出结束信号");
    }
    // A paused sink is resumed so that the next track appended plays without a separate play call.
    if (sink->is_paused()) {
        sink->play();
        if (m_output_stream)
            m_output_stream->resume();
    }
    return std::nullopt;
}

PlayResult Player::status()
{
    std::lock_guard lock(m_device_name->mutex);
    if (!m_device_name->value)
        return {PlayStatus::Err, std::string(message::no_device)};
    auto sink = current_sink();
    // An empty sink reads as Stop; otherwise the sink's pause flag decides between Pause and
    // Playing.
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
    // Any failure below leaves the player with no sink, no device name and no stream, the same
    // state create leaves when no device opens.
    auto without_output = [this] {
        drop_sink(*m_sink);
        {
            std::lock_guard lock(m_device_name->mutex);
            m_device_name->value.reset();
        }
        m_output_stream.reset();
    };

    // Only an active endpoint whose name equals the given one exactly is used.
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

    // The old sink is emptied and the progress thread told to end its run before the new device is
    // tried; if opening then fails, without_output drops that sink too.
    if (auto old_sink = current_sink()) {
        old_sink->clear();
        send({PlayStatus::Destory, std::nullopt});
    }
    emit(event::device_change, "0");

    auto created = Sink::create(*config);
    auto sink = created ? std::move(created).value() : nullptr;
    auto stream = sink ? m_host->open_output_stream(*chosen, *config, sink->renderer()) : nullptr;
    if (!stream)
        return without_output();
    std::shared_ptr<Sink> old_sink;
    {
        std::unique_lock lock(m_sink->mutex);
        // The swap happens under the exclusive lock, and the old sink is stopped only after the
        // lock is released, as in drop_sink.
        old_sink = std::exchange(m_sink->sink, std::move(sink));
    }
    if (old_sink)
        old_sink->stop();
    {
        std::lock_guard lock(m_device_name->mutex);
        m_device_name->value = *new_name;
    }
    // The old stream kept running until here; this assignment replaces and destroys it.
    m_output_stream = std::move(stream);
}

void Player::release()
{
    // Unlike reset, release also gives up the device, and the bumped counter stops pending stream
    // starts.
    drop_sink(*m_sink);
    {
        std::lock_guard lock(m_device_name->mutex);
        m_device_name->value.reset();
    }
    m_output_stream.reset();
    {
        std::lock_guard lock(m_current_audio_id->mutex);
        m_current_audio_id->value.reset();
        ++m_current_audio_id->request;
    }
}

namespace {

// Everything one stream start needs, shared across its successive polls; source is set by
// load_stream and handed to the decoder once enough data has arrived.
struct StreamStart {
    PlayWithStream request;
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<CurrentSong> current_audio_id;
    std::shared_ptr<SinkCell> sink;
    runtime::Sender<PlayEvent> events;
    std::shared_ptr<runtime::TaskRuntime> runtime;
    std::filesystem::path cache_directory;
    std::unique_ptr<StreamSource> source;
    std::uint64_t threshold = 0;
    std::uint64_t request_number = 0; // the play request this start serves
};

// Call with cell.mutex held.
bool still_requested(CurrentSong const& cell, StreamStart const& start)
{
    // Both the audio id and the request number must match, so a repeated request for the same song
    // still retires the older start.
    return cell.value && *cell.value == start.request.audio_id && cell.request == start.request_number;
}

bool is_current(CurrentSong& cell, StreamStart const& start)
{
    std::lock_guard lock(cell.mutex);
    return still_requested(cell, start);
}

// A stream that cannot start tells the page, while its request still stands.
void report_failure(StreamStart const& start, std::string_view message)
{
    std::lock_guard lock(start.current_audio_id->mutex);
    if (still_requested(*start.current_audio_id, start))
        start.app->emit_to_main(event::status_change,
                                PlayResult{PlayStatus::Err, std::string(message)}.to_json());
}

void load_stream_ready(std::shared_ptr<StreamStart> start);

// Polls the buffer every 500 ms without holding a worker in between.
void load_stream_poll(std::shared_ptr<StreamStart> start)
{
    auto& buffer = *start->source->buffer();
    std::size_t arrived = 0;
    bool finished = false;
    bool reported = false;
    {
        std::lock_guard lock(buffer.mutex);
        arrived = buffer.data.size();
        finished = buffer.finished;
        reported = buffer.failure_reported;
    }
    // A start is ready once more than threshold bytes have arrived, or when a song shorter than
    // that is complete: with a threshold of 500000 and a 300000-byte song, finishing with 300000
    // bytes starts it.
    if (arrived > start->threshold || (finished && arrived == start->request.size && arrived > 0))
        return load_stream_ready(std::move(start));
    if (finished) {
        // The fetch ended before the start threshold: the song cannot start.
        log::info(log::target::player,
                  "加载源未能开始播放: 下载已结束, 收到 " + std::to_string(arrived) + " 字节");
        // The source may already have reported its own failure; then no second message goes out.
        if (!reported)
            report_failure(*start, message::load_failed);
        return;
    }
    if (!is_current(*start->current_audio_id, *start)) {
        // Another song was asked for meanwhile: stop the download now rather than at the threshold.
        log::info(log::target::player, "加载源与当前歌曲不匹配");
        return;
    }
    auto runtime = start->runtime;
    // Rescheduling with spawn_after instead of sleeping frees the worker between polls; start
    // moves along and keeps the source alive.
    runtime->spawn_after(500ms, [start = std::move(start)]() mutable { load_stream_poll(std::move(start)); });
}

void load_stream_ready(std::shared_ptr<StreamStart> start)
{
    auto& request = start->request;
    // The decoder is created before the song lock is taken, so the lock is not held while creation
    // runs.
    auto created = decode::Decoder::create(std::move(start->source), decode::Probe::FromStart);
    std::unique_lock current(start->current_audio_id->mutex);
    // The lock stays held from this check until the track is queued, so a reset or a new request
    // cannot slip in between.
    if (!still_requested(*start->current_audio_id, *start)) {
        log::info(log::target::player, "加载源与当前歌曲不匹配");
        current.unlock();
        return;
    }
    if (!created) {
        log::info(log::target::player, "加载源解码失败");
        start->app->emit_to_main(event::status_change,
                                 PlayResult{PlayStatus::Err, std::string(message::decode_failed)}.to_json());
        return;
    }
    // Left in created, which was made before the lock: the decoder ends only after the lock is released.
    auto& decoder = created.value();
    u128 length = track_length(*decoder, request.refer_duration);
    auto sink = copy_sink(*start->sink);
    if (!sink) {
        // The output was given up after the request: nothing to play on.
        start->app->emit_to_main(event::status_change,
                                 PlayResult{PlayStatus::Err, std::string(message::no_device)}.to_json());
        return;
    }
    start->app->emit_to_main(event::metadata, metadata_payload(length));
    // Metadata goes out before the decoder is queued and the start events after it, all while the
    // song lock is held.
    sink->append(std::move(decoder));
    sink->append_callback(make_track_end(start->events, start->app));
    start->events.send({PlayStatus::Playing, length});
    start->app->emit_to_main(event::start, text_payload("onstart"));
    start->app->emit_to_main(event::status_change,
                             PlayResult{PlayStatus::Playing, std::string(message::success)}.to_json());
}

void load_stream(std::shared_ptr<StreamStart> start)
{
    auto audio_id = start->request.audio_id;
    // The callbacks compare only the audio id, and they emit under the song lock, so a reset
    // clears the id either before an emit or after it, never during one.
    auto status_callback = [audio_id, current = start->current_audio_id,
                            app = start->app](PlayStatus status, std::optional<std::string> message) {
        std::lock_guard lock(current->mutex);
        if (current->value && *current->value == audio_id)
            app->emit_to_main(event::status_change, PlayResult{status, message.value_or("")}.to_json());
        else
            log::info(log::target::player, "加载源与当前歌曲不匹配,状态无需改变");
    };
    auto buffer_callback = [audio_id, current = start->current_audio_id, app = start->app](float fraction) {
        std::lock_guard lock(current->mutex);
        if (current->value && *current->value == audio_id)
            app->emit_to_main(event::buffer, fraction_payload(fraction));
        else
            log::info(log::target::player, "加载源与当前歌曲不匹配,无需更新buff进度");
    };
    StreamRequest stream{start->request.url, start->request.cache_path, start->request.size,
                         start->cache_directory};
    start->source =
        StreamSource::create(std::move(stream), status_callback, buffer_callback, *start->runtime);
    // The threshold depends only on the stated size; the first poll runs at once on this worker.
    start->threshold = start_threshold(start->request.size);
    load_stream_poll(std::move(start));
}

} // namespace

PlayResult Player::play_with_stream(PlayWithStream const& request)
{
    if (auto begun = begin_play(request.volume, request.audio_id); !begun)
        return begun.error();
    auto start =
        std::make_shared<StreamStart>(StreamStart{request, m_app, m_current_audio_id, m_sink, *m_events,
                                                  m_runtime, m_audio_cache_directory, nullptr, 0});
    {
        std::lock_guard lock(m_current_audio_id->mutex);
        // The counter is read after begin_play has bumped it, so the start carries this request's
        // number.
        start->request_number = m_current_audio_id->request;
    }
    // The call answers Pending at once; the outcome reaches the page through events.
    m_runtime->spawn([start = std::move(start)]() mutable { load_stream(std::move(start)); });
    return {PlayStatus::Pending, std::string(message::success)};
}

void Player::download(PrecacheTask task)
{
    std::lock_guard lock(m_precache_queue->mutex);
    // New tasks go to the front, so the most recently requested song is fetched first; one wake-up
    // is sent for each task.
    m_precache_queue->tasks.push_front(std::move(task));
    if (m_precache_signal)
        m_precache_signal->send(0.0f);
}

namespace {

void download_to_file(PrecacheTask const& task, std::filesystem::path const& cache_directory)
{
    auto created = CacheFile::create(task.absolute_cache_file, cache_directory);
    if (!created) {
        log::info(log::target::player, "下一首音频缓存失败: " + created.error().message);
        return;
    }
    auto file = std::move(created).value();
    // More than the stated size is not the song, and an endless body would fill the disk.
    bool too_long = false;
    http::DownloadHandlers handlers;
    handlers.on_chunk = [&](std::span<std::uint8_t const> chunk) {
        // written never exceeds size, because a chunk is written only when it fits, so the
        // subtraction cannot wrap.
        too_long = chunk.size() > task.size - file->written();
        return !too_long && file->write(chunk);
    };
    auto result = http::download(task.url, handlers);
    // Returning here skips finish, so the destructor removes the temporary.
    if (too_long) {
        log::info(log::target::player, "下一首音频缓存失败: " + http::host_of(task.url) + " 内容长于 " +
                                           std::to_string(task.size) + " 字节");
        return;
    }
    if (result.outcome != http::DownloadOutcome::Completed) {
        log::info(log::target::player,
                  "下一首音频缓存失败: " + http::host_of(task.url) + " " + result.reason);
        return;
    }
    // finish renames only when the count matches task.size; otherwise the temporary is removed
    // when file goes out of scope.
    switch (file->finish(task.size)) {
    case CacheFile::Finish::Written:
        log::info(log::target::player, "下一首音频缓存完毕");
        break;
    case CacheFile::Finish::Incomplete:
        log::info(log::target::player, "下一首音频缓存失败: 收到 " + std::to_string(file->written()) +
                                           " 字节, 应为 " + std::to_string(task.size));
        break;
    case CacheFile::Finish::Failed:
        log::info(log::target::player, "下一首音频缓存失败: 写入出错");
        break;
    }
}

} // namespace

void precache_worker(runtime::Receiver<float> wake_ups, std::shared_ptr<PrecacheQueue> queue,
                     std::filesystem::path cache_directory)
{
    // Each wake-up takes at most one task; a wake-up that finds the queue empty is skipped, and
    // the loop ends when receive yields nothing.
    while (wake_ups.receive()) {
        std::optional<PrecacheTask> task;
        {
            std::lock_guard lock(queue->mutex);
            if (queue->tasks.empty())
                continue;
            task = std::move(queue->tasks.front());
            queue->tasks.pop_front();
        }
        std::error_code error;
        bool exists = std::filesystem::exists(task->absolute_cache_file, error);
        // A failed existence check is treated like an existing file, so nothing is downloaded over
        // it.
        if (exists || error) {
            // An existing file is never replaced; the front end judges its completeness.
            log::info(log::target::player, "下一首音频缓存完毕");
            continue;
        }
        download_to_file(*task, cache_directory);
    }
}

void progress_loop(runtime::Receiver<PlayEvent> events, std::shared_ptr<SinkCell> sink_cell,
                   std::shared_ptr<AppHandle> app)
{
    while (auto taken = events.receive()) {
        log::info(log::target::player, "收到播放器事件:" + taken->debug_form());
        // With no sink there is nothing to report, and the event is dropped.
        auto sink = copy_sink(*sink_cell);
        if (!sink)
            continue;
        PlayEvent governing = *taken;
        // A run ends when its sink is no longer the player's (the output went
        // or moved to another device), whatever that sink still holds.
        while (!sink->empty() && copy_sink(*sink_cell) == sink) {
            PlayEvent further;
            // Further events are taken without blocking: any non-Playing one ends the run, and a
            // Playing one replaces the total length that is reported.
            if (events.try_receive(further) == runtime::TryReceive::Item) {
                if (further.play_status != PlayStatus::Playing) {
                    log::info(log::target::player, "结束播放器进度上报：" + further.debug_form());
                    break;
                }
                governing = further;
            }
            u128 current = to_milliseconds(sink->position());
            app->emit_to_main(event::time_update, progress_payload(governing.total_duration, current));
            // The position is reported every 500 ms, so an event can wait up to that long before
            // it is seen.
            std::this_thread::sleep_for(500ms);
        }
    }
}

} // namespace corvelin::player
