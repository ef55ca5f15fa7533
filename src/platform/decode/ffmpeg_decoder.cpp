// FFmpeg backend of the decoder: libavformat probes the content through a
// custom I/O context over the ByteReader (no file name, no format hint),
// libavcodec decodes, libswresample converts to the requested float format.
// The libraries are opened with the first decoder (ffmpeg_library.h).

#include "platform/decode/decoder.h"
#include "platform/decode/ffmpeg_library.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvelin::decode {
namespace {

// Size in bytes of the buffer allocated with av_malloc for each I/O context in probe; the I/O
// context then holds it, and IoContextDeleter frees it.
constexpr int read_buffer_size = 65536;

// Only called once Decoder::create has found the libraries.
ffmpeg::Library const& ff()
{
    return *ffmpeg::library();
}

// A ByteReader over a descriptor it owns and closes on destruction. open_file_reader only hands it
// descriptors of regular files, and cancel keeps the base version, which does nothing.
class FileReader final : public ByteReader {
public:
    explicit FileReader(int descriptor) : m_descriptor(descriptor) {}
    ~FileReader() override { ::close(m_descriptor); }

    std::size_t read(std::uint8_t* destination, std::size_t size) override
    {
        // Retries a read that a signal interrupted. Any other error is reported as 0, which
        // callers take as the end of the data, and a short count is passed on as it is.
        for (;;) {
            auto count = ::read(m_descriptor, destination, size);
            if (count >= 0)
                return static_cast<std::size_t>(count);
            if (errno != EINTR)
                return 0;
        }
    }

    std::optional<std::uint64_t> seek(std::int64_t offset, SeekOrigin origin) override
    {
        // Maps SeekOrigin onto lseek's whence. When lseek refuses the move, for example a
        // resulting position before the start of the file, the result is nullopt.
        int whence = origin == SeekOrigin::Start     ? SEEK_SET
                     : origin == SeekOrigin::Current ? SEEK_CUR
                                                     : SEEK_END;
        auto position = ::lseek(m_descriptor, offset, whence);
        if (position < 0)
            return std::nullopt;
        return static_cast<std::uint64_t>(position);
    }

    // The size comes from fstat on every call, so a file that grows while it is read reports its
    // current length.
    std::optional<std::uint64_t> total_size() override
    {
        struct stat info {};
        if (::fstat(m_descriptor, &info) != 0)
            return std::nullopt;
        return static_cast<std::uint64_t>(info.st_size);
    }

private:
    int m_descriptor;
};

// Each deleter passes the address of its local copy, because these FFmpeg free functions take a
// pointer to the pointer they clear.
struct FormatContextDeleter {
    void operator()(AVFormatContext* context) const { ff().avformat_close_input(&context); }
};
struct IoContextDeleter {
    void operator()(AVIOContext* context) const
    {
        // avio_context_free leaves the data buffer alone, so the buffer is freed first, through
        // the context's own pointer, which libavformat may have replaced.
        ff().av_freep(&context->buffer);
        ff().avio_context_free(&context);
    }
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { ff().avcodec_free_context(&context); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { ff().av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { ff().av_frame_free(&frame); }
};
struct ResamplerDeleter {
    void operator()(SwrContext* context) const { ff().swr_free(&context); }
};

// Decodes the best audio stream of the content. open runs probe, once or twice. read then pulls
// samples through decode_next, convert_frame and the resampler into m_pending. seek moves the
// demuxer and clears that state.
class FfmpegDecoder final : public Decoder {
public:
    static Result<std::unique_ptr<Decoder>> open(std::unique_ptr<ByteReader> reader, Probe probe)
    {
        // The object is built before probing because read_packet, seek_packet and interrupted
        // receive it as their opaque pointer.
        auto decoder = std::unique_ptr<FfmpegDecoder>(new FfmpegDecoder(std::move(reader)));
        if (probe == Probe::FromStart) {
            // Without seeking, the demuxers do not look for tags or lengths at the
            // end. A format that needs the end (an MP4 with its index last) is
            // tried again the ordinary way.
            if (decoder->probe(Seeking::Disabled))
                return std::unique_ptr<Decoder>(std::move(decoder));
            // Frees everything the failed probe created, including the I/O context, so the second
            // probe starts from fresh contexts.
            decoder->reset();
            if (decoder->m_cancelled)
                return Error{"cancelled"};
            // The failed probe consumed bytes from the reader; without a return to 0 the second
            // probe would see the content from the middle. A position of 0 is still a value, so
            // only a refusal fails here.
            if (!decoder->m_reader->seek(0, SeekOrigin::Start))
                return Error{"the content cannot be read again from its start"};
        }
        // For Probe::Anywhere this is the only attempt, with seeking allowed during probing.
        if (!decoder->probe(Seeking::Enabled))
            return Error{"no decoder accepts the content"};
        return std::unique_ptr<Decoder>(std::move(decoder));
    }

    // reset frees the FFmpeg objects in their dependency order. m_reader is declared first, so it
    // is destroyed after the rest.
    ~FfmpegDecoder() override { reset(); }

    std::optional<Nanoseconds> total_duration() const override { return m_duration; }

    bool set_output_format(std::uint32_t sample_rate, std::uint16_t channels) override
    {
        // A zero rate or channel count is refused and leaves the previous output format in place.
        if (sample_rate == 0 || channels == 0)
            return false;
        m_output_rate = sample_rate;
        m_output_channels = channels;
        // Dropping the resampler makes the next decoded frame build a new one for the new output
        // format.
        m_resampler.reset();
        return true;
    }

    // Copies from m_pending, where m_pending_offset marks the first unread float, and decodes
    // another frame whenever m_pending runs out. Example: stereo, 2304 floats pending at offset 0,
    // frame_count 500: 1152 frames are available, 500 are copied and the offset becomes 1000. A
    // return below frame_count comes from decode_next returning false: end of audio, cancel or an
    // error.
    std::size_t read(float* out, std::size_t frame_count) override
    {
        std::size_t written = 0;
        while (written < frame_count) {
            if (m_pending_offset < m_pending.size()) {
                std::size_t available = (m_pending.size() - m_pending_offset) / m_output_channels;
                std::size_t count = std::min(available, frame_count - written);
                std::memcpy(out + written * m_output_channels, m_pending.data() + m_pending_offset,
                            count * m_output_channels * sizeof(float));
                m_pending_offset += count * m_output_channels;
                written += count;
                continue;
            }
            if (!decode_next())
                break;
        }
        return written;
    }

    bool seek(Nanoseconds position) override
    {
        if (m_cancelled)
            return false;
        // m_format and m_stream_index come from a successful probe, which open requires before it
        // returns a decoder.
        auto* stream = m_format->streams[m_stream_index];
        // Converts nanoseconds to the stream's time base and adds start_time, because stream
        // timestamps count from there. Example: 1.5 s at time base 1/44100 is 66150; with a
        // start_time of 1024 the target becomes 67174.
        std::int64_t target =
            ff().av_rescale_q(position.count(), AVRational{1, 1'000'000'000}, stream->time_base);
        if (stream->start_time != AV_NOPTS_VALUE)
            target += stream->start_time;
        // AVSEEK_FLAG_BACKWARD asks for a point at or before the target, so decoding starts early
        // and drop_before_seek_target trims the excess.
        if (ff().av_seek_frame(m_format.get(), m_stream_index, target, AVSEEK_FLAG_BACKWARD) < 0)
            return false;
        // Flushing the codec and clearing the pending samples and end flags discards audio from
        // before the seek. It also lets decode_next read and drain again after an earlier end.
        ff().avcodec_flush_buffers(m_codec.get());
        m_pending.clear();
        m_pending_offset = 0;
        m_input_ended = false;
        m_decoder_drained = false;
        // Re-initialising the existing resampler drops samples it still held from the old
        // position.
        if (m_resampler)
            ff().swr_init(m_resampler.get());
        // The untranslated position is kept, because drop_before_seek_target compares it with
        // frame times measured from start_time.
        m_skip_until = position;
        return true;
    }

    // The flag stops decode_next, read_packet and, through interrupted, libavformat's blocking
    // work. The reader's cancel wakes a read already blocked inside it. The flag is atomic because
    // this is called from another thread.
    void cancel() override
    {
        m_cancelled = true;
        m_reader->cancel();
    }

private:
    explicit FfmpegDecoder(std::unique_ptr<ByteReader> reader) : m_reader(std::move(reader)) {}

    // This is libavformat's read callback. It never reports 0 bytes: the reader's 0, at the end or
    // after a cancel, becomes AVERROR_EOF. The reader copies at most size bytes, so the count fits
    // back into int.
    static int read_packet(void* opaque, std::uint8_t* buffer, int size)
    {
        auto* self = static_cast<FfmpegDecoder*>(opaque);
        if (self->m_cancelled)
            return AVERROR_EOF;
        auto count = self->m_reader->read(buffer, static_cast<std::size_t>(size));
        if (count == 0)
            return AVERROR_EOF;
        return static_cast<int>(count);
    }

    // This is libavformat's seek callback. The AVSEEK_FORCE bit is cleared. AVSEEK_SIZE asks only
    // for the total length, and gets -1 when the reader does not know it. Whence values other than
    // the three standard ones, and positions the reader refuses, get -1.
    static std::int64_t seek_packet(void* opaque, std::int64_t offset, int whence)
    {
        auto* self = static_cast<FfmpegDecoder*>(opaque);
        whence &= ~AVSEEK_FORCE;
        if (whence == AVSEEK_SIZE) {
            auto size = self->m_reader->total_size();
            return size ? static_cast<std::int64_t>(*size) : -1;
        }
        SeekOrigin origin = whence == SEEK_SET   ? SeekOrigin::Start
                            : whence == SEEK_CUR ? SeekOrigin::Current
                                                 : SeekOrigin::End;
        if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
            return -1;
        auto position = self->m_reader->seek(offset, origin);
        return position ? static_cast<std::int64_t>(*position) : -1;
    }

    // Installed as the format context's interrupt callback; a return of 1 makes libavformat
    // abandon the blocking operation in progress.
    static int interrupted(void* opaque) { return static_cast<FfmpegDecoder*>(opaque)->m_cancelled ? 1 : 0; }

    enum class Seeking { Enabled, Disabled };

    // Also used between the two probes of open. It leaves m_reader and the plain fields alone, and
    // probe sets again the ones it relies on.
    void reset()
    {
        // The format context refers to the I/O context: close it first.
        m_packet.reset();
        m_frame.reset();
        m_resampler.reset();
        m_codec.reset();
        m_format.reset();
        m_io.reset();
        // The copied input layout is released along with the contexts, since
        // av_channel_layout_copy may have allocated a channel map for it.
        ff().av_channel_layout_uninit(&m_input_layout);
        m_duration.reset();
    }

    // Builds the I/O, format and codec contexts in that order and stores each one in its member as
    // soon as it is owned. Any early false therefore leaves the partial state for reset or the
    // destructor to free.
    bool probe(Seeking seeking)
    {
        auto* buffer = static_cast<std::uint8_t*>(ff().av_malloc(read_buffer_size));
        if (!buffer)
            return false;
        auto* io =
            ff().avio_alloc_context(buffer, read_buffer_size, 0, this, &read_packet, nullptr, &seek_packet);
        if (!io) {
            ff().av_free(buffer);
            return false;
        }
        m_io.reset(io);
        // An unseekable I/O context keeps demuxers from jumping to the end of a stream that is
        // still downloading. It is made seekable again once the streams are known, so
        // Decoder::seek can work later.
        if (seeking == Seeking::Disabled)
            io->seekable = 0;

        AVFormatContext* format = ff().avformat_alloc_context();
        if (!format)
            return false;
        format->pb = io;
        // AVFMT_FLAG_CUSTOM_IO keeps avformat_close_input from freeing pb, which m_io owns and
        // frees after the format context.
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
        // Lets blocking reads and probing inside libavformat stop once cancel sets m_cancelled.
        format->interrupt_callback = {&interrupted, this};
        // On failure avformat_open_input frees the context itself.
        if (ff().avformat_open_input(&format, nullptr, nullptr, nullptr) < 0)
            return false;
        m_format.reset(format);
        // Reads packets through read_packet to fill in codec parameters and durations, possibly
        // well past the header.
        if (ff().avformat_find_stream_info(format, nullptr) < 0)
            return false;
        io->seekable = AVIO_SEEKABLE_NORMAL;

        AVCodec const* codec = nullptr;
        // Picks the audio stream that libavformat ranks best, together with its decoder; content
        // with no audio stream or an unknown codec fails here.
        m_stream_index = ff().av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (m_stream_index < 0 || !codec)
            return false;
        auto* stream = format->streams[m_stream_index];
        m_codec.reset(ff().avcodec_alloc_context3(codec));
        if (!m_codec || ff().avcodec_parameters_to_context(m_codec.get(), stream->codecpar) < 0)
            return false;
        // Giving the codec the stream's time base keeps frame timestamps in stream units, as
        // drop_before_seek_target expects.
        m_codec->pkt_timebase = stream->time_base;
        if (ff().avcodec_open2(m_codec.get(), codec, nullptr) < 0)
            return false;

        // A length guessed from the bit rate is no statement of the container.
        if (format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
            // The stream's own duration comes first, and the format's duration, in AV_TIME_BASE
            // units (microseconds), is the fallback. Example: 441000 at 1/44100, or a format
            // duration of 10000000, both give 10 s, which is 10000000000 ns.
            if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
                m_duration =
                    Nanoseconds(ff().av_rescale_q(stream->duration, stream->time_base, {1, 1'000'000'000}));
            else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
                m_duration = Nanoseconds(ff().av_rescale(format->duration, 1'000'000'000, AV_TIME_BASE));
        }

        m_packet.reset(ff().av_packet_alloc());
        m_frame.reset(ff().av_frame_alloc());
        // Until set_output_format is called, output keeps the codec's own rate and channel count,
        // with at least one channel, so read always divides by a nonzero count.
        m_output_rate = static_cast<std::uint32_t>(m_codec->sample_rate);
        m_output_channels = static_cast<std::uint16_t>(std::max(1, m_codec->ch_layout.nb_channels));
        return m_packet && m_frame;
    }

    // Decodes the next frame into m_pending; false at the end of the audio.
    bool decode_next()
    {
        // Runs the send/receive loop. A ready frame is converted. EAGAIN means the codec wants
        // input, so the next packet is read. Once the demuxer has ended, one null packet drains
        // the codec, and the EOF that follows ends the audio.
        while (!m_cancelled) {
            int result = ff().avcodec_receive_frame(m_codec.get(), m_frame.get());
            if (result == 0) {
                bool converted = convert_frame();
                ff().av_frame_unref(m_frame.get());
                // A frame that yields no samples, because it lies wholly before a seek target or
                // its conversion failed, does not end the audio: the loop decodes the next one.
                if (converted)
                    return true;
                continue;
            }
            if (result == AVERROR_EOF)
                return false;
            // Any other error ends the audio just like EOF.
            if (result != AVERROR(EAGAIN))
                return false;
            if (m_input_ended) {
                if (m_decoder_drained)
                    return false;
                // The null packet puts the codec into drain mode. m_decoder_drained makes sure it
                // is sent only once, and a later EAGAIN then ends decoding.
                ff().avcodec_send_packet(m_codec.get(), nullptr);
                m_decoder_drained = true;
                continue;
            }
            result = ff().av_read_frame(m_format.get(), m_packet.get());
            // Read errors count as the end of input, so whatever was decoded before a truncation
            // still plays.
            if (result < 0) {
                m_input_ended = true;
                continue;
            }
            if (m_packet->stream_index == m_stream_index) {
                // A damaged packet is skipped; the decoder picks up at the next one.
                ff().avcodec_send_packet(m_codec.get(), m_packet.get());
            }
            // Packets of other streams are released without being sent.
            ff().av_packet_unref(m_packet.get());
        }
        return false;
    }

    // Rebuilds the resampler whenever a frame's rate, sample format or channel layout differs from
    // the one the resampler was built for, so a stream that changes format midway is still
    // converted. Otherwise the existing resampler, with its buffered samples, is reused.
    bool ensure_resampler(AVFrame const* frame)
    {
        bool changed = frame->sample_rate != m_input_rate || frame->format != m_input_format ||
                       ff().av_channel_layout_compare(&frame->ch_layout, &m_input_layout) != 0;
        if (m_resampler && !changed)
            return true;
        m_resampler.reset();
        ff().av_channel_layout_uninit(&m_input_layout);
        if (ff().av_channel_layout_copy(&m_input_layout, &frame->ch_layout) < 0)
            return false;
        // A layout with unspecified order gets the default layout for its channel count, so
        // swresample has channel positions to mix from.
        if (m_input_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            ff().av_channel_layout_default(&m_input_layout, m_input_layout.nb_channels);
        m_input_rate = frame->sample_rate;
        m_input_format = frame->format;

        // The output is the default layout for the requested channel count, in packed float, which
        // is the interleaved form that read copies out.
        AVChannelLayout output_layout;
        ff().av_channel_layout_default(&output_layout, m_output_channels);
        SwrContext* resampler = nullptr;
        int result = ff().swr_alloc_set_opts2(
            &resampler, &output_layout, AV_SAMPLE_FMT_FLT, static_cast<int>(m_output_rate), &m_input_layout,
            static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        ff().av_channel_layout_uninit(&output_layout);
        if (result < 0 || !resampler)
            return false;
        m_resampler.reset(resampler);
        return ff().swr_init(resampler) >= 0;
    }

    // capacity is swr_get_out_samples' upper bound for this frame plus whatever the resampler
    // still holds. m_pending is sized for it, converted into directly, then shrunk to what
    // swr_convert produced. The return tells whether unread samples remain after trimming for a
    // seek.
    bool convert_frame()
    {
        if (!ensure_resampler(m_frame.get()))
            return false;
        int capacity = ff().swr_get_out_samples(m_resampler.get(), m_frame->nb_samples);
        if (capacity <= 0)
            return false;
        m_pending.resize(static_cast<std::size_t>(capacity) * m_output_channels);
        auto* destination = reinterpret_cast<std::uint8_t*>(m_pending.data());
        int frames =
            ff().swr_convert(m_resampler.get(), &destination, capacity,
                             const_cast<std::uint8_t const**>(m_frame->extended_data), m_frame->nb_samples);
        // No output, when the resampler holds everything back, and errors both leave nothing
        // pending.
        if (frames <= 0) {
            m_pending.clear();
            m_pending_offset = 0;
            return false;
        }
        m_pending.resize(static_cast<std::size_t>(frames) * m_output_channels);
        m_pending_offset = 0;
        drop_before_seek_target(static_cast<std::size_t>(frames));
        return m_pending_offset < m_pending.size();
    }

    // After a seek the container lands on the packet before the target; the
    // samples up to the target are decoded and thrown away.
    void drop_before_seek_target(std::size_t frames)
    {
        // Active only between a seek and the first frame that reaches the target.
        if (!m_skip_until)
            return;
        auto* stream = m_format->streams[m_stream_index];
        std::int64_t timestamp = m_frame->best_effort_timestamp;
        // Without a timestamp the frame cannot be placed, so trimming stops and the frame is kept
        // whole.
        if (timestamp == AV_NOPTS_VALUE) {
            m_skip_until.reset();
            return;
        }
        if (stream->start_time != AV_NOPTS_VALUE)
            timestamp -= stream->start_time;
        auto frame_start = Nanoseconds(ff().av_rescale_q(timestamp, stream->time_base, {1, 1'000'000'000}));
        if (frame_start >= *m_skip_until) {
            m_skip_until.reset();
            return;
        }
        // Example: target 1.5 s, frame starting at 1.48 s, output rate 48000: 20000000 ns times
        // 48000 divided by 1000000000 gives 960 frames to skip.
        auto skip =
            static_cast<std::size_t>((*m_skip_until - frame_start).count() * m_output_rate / 1'000'000'000);
        // A frame that ends before the target is consumed whole and m_skip_until is kept for the
        // next frame; convert_frame then reports nothing pending.
        if (skip >= frames) {
            m_pending_offset = m_pending.size();
            return;
        }
        // In the example, with stereo output, the offset becomes 1920 floats and the rest of the
        // frame is read.
        m_pending_offset = skip * m_output_channels;
        m_skip_until.reset();
    }

    // Declared first, so it is destroyed last, after the contexts whose callbacks use it.
    std::unique_ptr<ByteReader> m_reader;
    std::unique_ptr<AVIOContext, IoContextDeleter> m_io;
    std::unique_ptr<AVFormatContext, FormatContextDeleter> m_format;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> m_codec;
    std::unique_ptr<AVPacket, PacketDeleter> m_packet;
    std::unique_ptr<AVFrame, FrameDeleter> m_frame;
    std::unique_ptr<SwrContext, ResamplerDeleter> m_resampler;
    // The input layout, rate and format the current resampler was built for. Nothing matches them
    // before the first frame, and the empty m_resampler forces a build anyway.
    AVChannelLayout m_input_layout{};
    int m_input_rate = 0;
    int m_input_format = -1;
    int m_stream_index = -1;
    std::optional<Nanoseconds> m_duration;
    // Set by seek and cleared once a frame that reaches the target has been trimmed.
    std::optional<Nanoseconds> m_skip_until;
    std::uint32_t m_output_rate = 0;
    std::uint16_t m_output_channels = 0;
    // Interleaved output floats of the last converted frame; m_pending_offset counts floats, not
    // frames.
    std::vector<float> m_pending;
    std::size_t m_pending_offset = 0;
    // m_input_ended means the demuxer has no more packets, and m_decoder_drained means the null
    // packet has been sent; seek clears both.
    bool m_input_ended = false;
    bool m_decoder_drained = false;
    std::atomic<bool> m_cancelled = false; // Set from other threads
};

} // namespace

// Returns nullptr when the path cannot be opened or is not a regular file, without giving a
// reason.
std::unique_ptr<ByteReader> open_file_reader(std::string const& path)
{
    // Without O_NONBLOCK, opening a FIFO (or /dev/stdin on one) waits for a
    // writer that may never come, with the player mutex held; opened this way
    // it returns at once and is refused below, as is anything but a plain file.
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0)
        return nullptr;
    struct stat info {};
    // fstat on the open descriptor checks the very file that was opened, rather than looking the
    // path up a second time.
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(descriptor);
        return nullptr;
    }
    // Once the file is known to be regular, O_NONBLOCK is cleared so FileReader's reads are
    // ordinary blocking reads; if F_GETFL fails, the flag stays set.
    int flags = ::fcntl(descriptor, F_GETFL);
    if (flags >= 0)
        ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    return std::make_unique<FileReader>(descriptor);
}

Result<std::unique_ptr<Decoder>> Decoder::create(std::unique_ptr<ByteReader> reader, Probe probe)
{
    if (!reader)
        return Error{"nothing to decode"};
    if (!ffmpeg::library())
        return Error{"the decoding libraries cannot be loaded"};
    // Silences FFmpeg's own logging for the whole process, again on every create.
    ff().av_log_set_level(AV_LOG_QUIET);
    return FfmpegDecoder::open(std::move(reader), probe);
}

void prepare_decoding()
{
    // Only the loading side effect matters here; the result is discarded, and create checks
    // library() itself.
    ffmpeg::library();
}

} // namespace corvelin::decode
