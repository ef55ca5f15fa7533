/*
 * Plays a drive file while it downloads. create() starts fetch_stream on a runtime worker; the
 * fetch appends each HTTP chunk to a StreamBuffer it shares with the StreamSource and wakes any
 * waiting reader. The decoder reads and seeks through the StreamSource, which holds the buffer's
 * mutex and blocks on its condition variable until the bytes at its position arrive. The fetch
 * caps the body at the announced size and reports progress and a refused download through the
 * callbacks. After a complete download it checks that the bytes decode before it writes them to
 * the cache file.
 */
#include "player/stream.h"

#include "platform/http/http_download.h"
#include "platform/log/log.h"

#include <algorithm>
#include <limits>

namespace corvelin::player {

namespace {
constexpr std::uint64_t mebibyte = 1'048'576;
// Serves a finished download to a decoder.
class MemoryReader final : public decode::ByteReader {
public:
    // The span is a view, not a copy: the bytes must outlive the reader, as buffer->data does
    // while is_audio runs.
    explicit MemoryReader(std::span<std::uint8_t const> bytes) : m_bytes(bytes) {}
    std::size_t read(std::uint8_t* destination, std::size_t size) override
    {
        // Clamping the position first keeps the remaining count from wrapping; e.g. 10 bytes at
        // position 8 with size 5 gives min(5, 2) = 2.
        auto count =
            std::min<std::size_t>(size, m_bytes.size() - std::min<std::size_t>(m_position, m_bytes.size()));
        std::copy_n(m_bytes.data() + m_position, count, destination);
        m_position += count;
        return count;
    }
    std::optional<std::uint64_t> seek(std::int64_t offset, decode::SeekOrigin origin) override
    {
        // A 128-bit base plus any 64-bit offset cannot overflow, so the range check below sees the
        // true target.
        __int128 base = origin == decode::SeekOrigin::Start ? 0
                        : origin == decode::SeekOrigin::End ? static_cast<__int128>(m_bytes.size())
                                                            : static_cast<__int128>(m_position);
        __int128 target = base + offset;
        // Seeking to exactly the end is accepted; the next read then yields 0.
        if (target < 0 || target > static_cast<__int128>(m_bytes.size()))
            return std::nullopt;
        m_position = static_cast<std::size_t>(target);
        return m_position;
    }
    std::optional<std::uint64_t> total_size() override { return m_bytes.size(); }

private:
    std::span<std::uint8_t const> m_bytes;
    std::size_t m_position = 0;
};

// Whether a decoder accepts the bytes as audio.
bool is_audio(std::span<std::uint8_t const> bytes)
{
    // Only whether creation succeeds matters; the decoder is dropped at once.
    return decode::Decoder::create(std::make_unique<MemoryReader>(bytes)).ok();
}

} // namespace

// Bounds are strict: a 60 MiB file needs 2 MiB, while exactly 100 MiB falls through to 4 MiB.
std::uint64_t start_threshold(std::uint64_t size)
{
    if (size < 50 * mebibyte)
        return 1 * mebibyte;
    if (size < 80 * mebibyte)
        return 2 * mebibyte;
    if (size < 100 * mebibyte)
        return 3 * mebibyte;
    return 4 * mebibyte;
}

std::unique_ptr<StreamSource> StreamSource::create(StreamRequest request,
                                                   StreamStatusCallback status_callback,
                                                   StreamBufferCallback buffer_callback,
                                                   runtime::TaskRuntime& runtime)
{
    // new rather than make_unique, because the constructor is private.
    auto source = std::unique_ptr<StreamSource>(new StreamSource);
    // The sender stays with the source so its destructor can stop the fetch; the receiver moves
    // into the task.
    auto [sender, receiver] = runtime::make_channel<StopMessage>();
    source->m_stop.emplace(std::move(sender));
    source->m_buffer = std::make_shared<StreamBuffer>();
    source->m_status_callback = std::make_shared<StreamStatusCallback>(std::move(status_callback));
    source->m_size = request.size;
    // The task holds its own shared references to the buffer and status callback, so they outlive
    // the source if it is dropped while the fetch still runs.
    runtime.spawn([receiver = std::make_shared<runtime::Receiver<StopMessage>>(std::move(receiver)),
                   request = std::move(request), buffer = source->m_buffer,
                   status = source->m_status_callback,
                   buffer_callback = std::move(buffer_callback)]() mutable {
        fetch_stream(std::move(*receiver), std::move(request), std::move(buffer), std::move(status),
                     std::move(buffer_callback));
    });
    return source;
}

// The stop message ends the download, and cancel() releases a reader already blocked; stopping
// alone would leave it waiting until the fetch exits.
StreamSource::~StreamSource()
{
    if (m_stop)
        m_stop->send(StopMessage{});
    // A reader of another holder of the buffer must not wait for a fetch that stops.
    cancel();
}

std::size_t StreamSource::read(std::uint8_t* destination, std::size_t size)
{
    std::unique_lock lock(m_buffer->mutex);
    auto& buffer = *m_buffer;
    bool waited = false;
    for (;;) {
        // At or past the end of the file nothing is left to wait for.
        if (buffer.pos >= m_size || buffer.cancelled)
            return 0;
        if (buffer.pos < buffer.data.size())
            break;
        // The download ended before reaching pos, so this is the end of what there will ever be.
        if (buffer.finished)
            return 0;
        if (!waited) {
            waited = true;
            // A wait at position 0 is the initial buffering and is not reported; only a stall
            // mid-song shows Pending.
            if (buffer.pos != 0)
                (*m_status_callback)(PlayStatus::Pending, std::nullopt);
        }
        // Woken by every appended chunk, the end of the fetch and cancel();
        // the loop makes a spurious wake-up harmless.
        buffer.changed.wait(lock);
    }
    // Sent after any wait, including an unreported one at position 0.
    if (waited)
        (*m_status_callback)(PlayStatus::Playing, std::nullopt);
    auto available = buffer.data.size() - static_cast<std::size_t>(buffer.pos);
    // Bounded by the bytes received, the caller's room and the announced file size, whichever is
    // least.
    auto count = std::min<std::uint64_t>({available, size, m_size - buffer.pos});
    std::copy_n(buffer.data.data() + buffer.pos, count, destination);
    buffer.pos += count;
    m_delivered += count;
    return static_cast<std::size_t>(count);
}

// Only from-end and from-current seeks are range-checked; a start seek takes any non-negative
// offset, even past the file size, after which read returns 0 at once.
std::optional<std::uint64_t> StreamSource::seek(std::int64_t offset, decode::SeekOrigin origin)
{
    std::lock_guard lock(m_buffer->mutex);
    auto& buffer = *m_buffer;
    if (origin == decode::SeekOrigin::Start) {
        if (offset < 0)
            return std::nullopt;
        buffer.pos = static_cast<std::uint64_t>(offset);
        return buffer.pos;
    }
    // From the end means from the end of the file, not of what has arrived.
    unsigned __int128 base = origin == decode::SeekOrigin::End ? m_size : buffer.pos;
    __int128 target = static_cast<__int128>(base) + offset;
    if (target < 0 || target > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max()))
        return std::nullopt; // "invalid seek to a negative or overflowing position"
    buffer.pos = static_cast<std::uint64_t>(target);
    return buffer.pos;
}

// The flag is set under the lock so a reader cannot miss it between its check and its wait; the
// notify follows once the lock is released.
void StreamSource::cancel()
{
    {
        std::lock_guard lock(m_buffer->mutex);
        m_buffer->cancelled = true;
    }
    m_buffer->changed.notify_all();
}

void fetch_stream(runtime::Receiver<StopMessage> stop, StreamRequest request,
                  std::shared_ptr<StreamBuffer> buffer, std::shared_ptr<StreamStatusCallback> status_callback,
                  StreamBufferCallback buffer_callback)
{
    // Every way out of the fetch wakes the reader, so it never waits for bytes that will not come.
    struct FinishGuard {
        StreamBuffer& buffer;
        ~FinishGuard()
        {
            {
                std::lock_guard lock(buffer.mutex);
                buffer.finished = true;
            }
            buffer.changed.notify_all();
        }
    } finish_guard{*buffer};

    // Latched, so once the stop message has been taken from the channel, every later poll still
    // answers true.
    bool stop_requested = false;
    auto should_stop = [&] {
        StopMessage message;
        if (!stop_requested && stop.try_receive(message) == runtime::TryReceive::Item)
            stop_requested = true;
        return stop_requested;
    };
    // The caller said how long the file is: a body that goes on past that is
    // not the song (and an endless one would fill the memory).
    bool too_long = false;
    http::DownloadHandlers handlers;
    handlers.should_stop = should_stop;
    handlers.on_chunk = [&](std::span<std::uint8_t const> chunk) {
        std::lock_guard lock(buffer->mutex);
        // Cannot wrap, since chunks are trimmed so that data never exceeds request.size; e.g. size
        // 1000, 900 received and a 300-byte chunk keeps 100 and sets too_long.
        auto room = request.size - buffer->data.size();
        if (chunk.size() > room) {
            too_long = true;
            chunk = chunk.first(static_cast<std::size_t>(room));
        }
        buffer->data.insert(buffer->data.end(), chunk.begin(), chunk.end());
        buffer->changed.notify_all();
        // A zero size counts as complete rather than dividing by zero.
        float fraction = request.size == 0
                             ? 1.0f
                             : std::min(1.0f, static_cast<float>(static_cast<double>(buffer->data.size()) /
                                                                 static_cast<double>(request.size)));
        buffer_callback(fraction);
        // Returning false after the overflow ends the download, which then reports Stopped.
        return !too_long;
    };
    auto result = http::download(request.url, handlers);

    switch (result.outcome) {
    case http::DownloadOutcome::Refused: {
        std::lock_guard lock(buffer->mutex);
        // Marked under the lock; the status callback below runs after the lock is released.
        buffer->failure_reported = true;
    }
        (*status_callback)(PlayStatus::Err, std::string(message::drive_refused));
        log::info(log::target::stream,
                  "网盘拒绝了下载请求: " + http::host_of(request.url) + " " + std::to_string(result.status));
        return;
    case http::DownloadOutcome::Stopped:
        // Stopped covers both a stop message and an overlong body; only the latter is logged.
        if (too_long)
            log::info(log::target::stream, "当前歌曲下载失败: " + http::host_of(request.url) + " 内容长于 " +
                                               std::to_string(request.size) + " 字节");
        return;
    case http::DownloadOutcome::Failed:
        log::info(log::target::stream,
                  "当前歌曲下载失败: " + http::host_of(request.url) + " " + result.reason);
        return;
    case http::DownloadOutcome::Completed:
        break;
    }

    {
        // Set now so readers see the end before the slow decode check and cache write; the guard
        // sets it again on exit, which is harmless.
        std::lock_guard lock(buffer->mutex);
        buffer->finished = true;
    }
    buffer->changed.notify_all();
    // Nothing appends any more: the bytes can be read without the lock.
    if (buffer->data.size() == request.size && !is_audio(buffer->data)) {
        // Of the right length but no song (an error page, say): not for the cache.
        log::info(log::target::stream, "当前歌曲缓存失败: 内容无法解码");
        return;
    }
    auto created = CacheFile::create(request.cache_path, request.cache_directory);
    if (!created) {
        log::info(log::target::stream, "当前歌曲缓存失败: " + created.error().message);
        return;
    }
    auto file = std::move(created).value();
    file->write(buffer->data);
    // finish is given the expected size and answers Incomplete when the received bytes fall short
    // of it.
    switch (file->finish(request.size)) {
    case CacheFile::Finish::Written:
        log::info(log::target::stream, "当前歌曲缓存完毕");
        break;
    case CacheFile::Finish::Incomplete:
        log::info(log::target::stream, "当前歌曲缓存失败: 收到 " + std::to_string(buffer->data.size()) +
                                           " 字节, 应为 " + std::to_string(request.size));
        break;
    case CacheFile::Finish::Failed:
        log::info(log::target::stream, "当前歌曲缓存失败: 写入出错");
        break;
    }
}

} // namespace corvelin::player
