#pragma once

// The Player: the engine's one object. It owns the output on one audio device
// and the sink that queues sounds on it, the sending end of the progress
// thread's channel, and the small shared cells that the engine's threads read
// without holding the whole player.
//
// Threads and locks:
// - Every public operation is called with the player mutex held (the
//   application owns it; AppHandle::with_player()), so operations never
//   overlap. They answer synchronously; play_with_file blocks its caller for
//   the buffer ramp (about a second).
// - The progress thread, end-of-track callbacks and the device watcher use
//   the shared cells without the player mutex. Inner locks nest: device name
//   before sink; current song before sink. The player mutex is outermost.

#include "platform/audio/audio_output.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/task_runtime.h"
#include "player/app_handle.h"
#include "player/play_types.h"
#include "player/requests.h"
#include "player/sink.h"

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace corvelin::player {

struct PrecacheQueue {
    std::mutex mutex;
    std::deque<PrecacheTask> tasks; // Protected by mutex: newest first
};

// The cells shared between the Player and its threads.
struct SinkCell {
    std::shared_mutex mutex;
    std::shared_ptr<Sink> sink; // Protected by mutex
};
struct TextCell {
    std::mutex mutex;
    std::optional<std::string> value; // Protected by mutex
};
// The song of the last play request, and the number of that request: every
// play request and every reset give a new one, so a stream start can tell
// whether the request it serves still stands (the same song asked again is
// another request).
struct CurrentSong {
    std::mutex mutex;
    std::optional<std::string> value; // Protected by mutex
    std::uint64_t request = 0;        // Protected by mutex
};

class Player {
public:
    struct Options {
        std::shared_ptr<audio::AudioHost> host;        // the system's default host when empty
        std::shared_ptr<runtime::TaskRuntime> runtime; // the shared runtime when empty
        // The audio cache (caches/audios under the application's local data
        // folder): streams and pre-cached tracks are only written below it.
        std::filesystem::path audio_cache_directory;
    };

    // Never fails for want of an audio device; fails only when the progress
    // thread cannot be started.
    static Result<std::unique_ptr<Player>> create(std::shared_ptr<AppHandle> app, Options options = {});
    ~Player();
    Player(Player const&) = delete;
    Player& operator=(Player const&) = delete;

    // Success carries "success"; failure the message why.
    PlayResult prepare(float volume);
    PlayResult play_with_file(PlayWithFile const&);
    // Starts the stream in the background and answers "PENDING" at once.
    PlayResult play_with_stream(PlayWithStream const&);
    // Queues a next track for the pre-cache worker.
    void download(PrecacheTask);
    void play_or_pause();
    void set_volume(float);
    void seek(std::uint64_t position_ms);
    std::optional<PlayResult> reset(); // a failure, or nothing
    PlayResult status();
    std::optional<std::string> current_device();
    void change_device(std::string const& name);
    // Gives up the output; used when the default output device changes.
    void release();

    // Output devices for the device list, in the system's order.
    std::vector<std::string> output_device_names();

private:
    Player() = default;

    // Prepares the output and records the song as current; fails with prepare's answer when there is no
    // output.
    Result<void, PlayResult> begin_play(float volume, std::string const& audio_id);
    std::shared_ptr<Sink> current_sink();
    void send(PlayEvent);
    void emit(std::string_view event, std::string payload);

    // Released in this order when the player goes.
    std::unique_ptr<audio::OutputStream> m_output_stream;
    std::shared_ptr<SinkCell> m_sink = std::make_shared<SinkCell>();
    std::optional<runtime::Sender<PlayEvent>> m_events;
    std::shared_ptr<TextCell> m_device_name = std::make_shared<TextCell>();
    std::shared_ptr<CurrentSong> m_current_audio_id = std::make_shared<CurrentSong>();
    std::shared_ptr<AppHandle> m_app;
    std::optional<runtime::Sender<float>> m_precache_signal;
    std::shared_ptr<PrecacheQueue> m_precache_queue = std::make_shared<PrecacheQueue>();
    std::unique_ptr<audio::DefaultDeviceWatcher> m_device_watch;

    std::shared_ptr<audio::AudioHost> m_host;
    std::shared_ptr<runtime::TaskRuntime> m_runtime;
    std::filesystem::path m_audio_cache_directory;
};

// The body of the pre-cache worker; returns once every sender of the wake-up channel is gone.
void precache_worker(runtime::Receiver<float>, std::shared_ptr<PrecacheQueue>,
                     std::filesystem::path cache_directory);

// The body of the progress thread; returns once every sender of the channel is gone.
void progress_loop(runtime::Receiver<PlayEvent>, std::shared_ptr<SinkCell>, std::shared_ptr<AppHandle>);

} // namespace corvelin::player
