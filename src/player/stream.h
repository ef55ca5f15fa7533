#pragma once

// Drive files that play while they download. A StreamBuffer holds the bytes
// received so far; the fetch task fills it from one HTTP GET; a StreamSource is
// the seekable reader the decoder reads through, waiting for bytes that have
// not arrived yet.
//
// Threads and locks:
// - The fetch task runs on a runtime worker; reads and seeks come from the
//   thread that builds the decoder and then the sink's decoding thread.
// - The buffer's mutex comes before the player's current-song mutex: the
//   status and buffer callbacks run with the buffer mutex held.
// - A read waits (on the buffer's condition variable) only while the fetch is
//   still running; the fetch marks the buffer finished and wakes every reader
//   on every exit, and cancel() or dropping the source wakes them too.

#include "platform/decode/decoder.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/task_runtime.h"
#include "player/cache_file.h"
#include "player/play_types.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvelin::player {

struct StreamBuffer {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint8_t> data; // Protected by mutex: only ever appended to
    std::uint64_t pos = 0;          // Protected by mutex: the read position; may lie past the data
    bool finished = false;          // Protected by mutex: the fetch has ended, nothing more will come
    bool cancelled = false;         // Protected by mutex: the reader was told to give up
    bool failure_reported = false;  // Protected by mutex: the fetch told the page why it failed
};

using StreamStatusCallback = std::function<void(PlayStatus, std::optional<std::string> message)>;
using StreamBufferCallback = std::function<void(float fraction)>;

struct StopMessage {};

struct StreamRequest {
    std::string url;
    std::filesystem::path cache_path;
    std::uint64_t size = 0;
    // Cache files may only be written below this folder.
    std::filesystem::path cache_directory;
};

class StreamSource final : public decode::ByteReader {
public:
    // Creates the buffer and starts the fetch task on the runtime.
    static std::unique_ptr<StreamSource> create(StreamRequest, StreamStatusCallback, StreamBufferCallback,
                                                runtime::TaskRuntime&);
    // Sends the stop message to the fetch task.
    ~StreamSource() override;

    std::size_t read(std::uint8_t* destination, std::size_t size) override;
    std::optional<std::uint64_t> seek(std::int64_t offset, decode::SeekOrigin origin) override;
    std::optional<std::uint64_t> total_size() override { return m_size; }
    void cancel() override;

    std::shared_ptr<StreamBuffer> const& buffer() const { return m_buffer; }

private:
    StreamSource() = default;

    std::optional<runtime::Sender<StopMessage>> m_stop;
    std::shared_ptr<StreamBuffer> m_buffer;
    std::shared_ptr<StreamStatusCallback> m_status_callback;
    std::uint64_t m_size = 0;
    std::uint64_t m_delivered = 0; // Used by the reading thread only
};

// The body of the fetch task.
void fetch_stream(runtime::Receiver<StopMessage> stop, StreamRequest request,
                  std::shared_ptr<StreamBuffer> buffer, std::shared_ptr<StreamStatusCallback> status_callback,
                  StreamBufferCallback buffer_callback);

// How much must have arrived before a stream of this size starts.
std::uint64_t start_threshold(std::uint64_t size);

} // namespace corvelin::player
