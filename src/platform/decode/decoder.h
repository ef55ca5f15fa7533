#pragma once

// Audio decoding behind one interface: a Decoder reads any container and codec
// the backend knows (MP3, FLAC, WAV/PCM, AAC/M4A, Ogg Vorbis at least) from a
// seekable ByteReader, recognising the format from the content alone, and
// yields interleaved 32-bit float samples in the format its caller asks for.
//
// Threads: a Decoder is used by one thread at a time (first the one that
// builds it, then the sink's decoding thread). read() may block for as long as
// its ByteReader blocks.

#include "util/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvelin::decode {

enum class SeekOrigin { Start, Current, End };

// A seekable source of bytes: a local file, or a stream that is still downloading.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Copies up to size bytes; 0 is the end of the data. May block.
    virtual std::size_t read(std::uint8_t* destination, std::size_t size) = 0;
    // The new position, or nothing when the position is refused.
    virtual std::optional<std::uint64_t> seek(std::int64_t offset, SeekOrigin origin) = 0;
    // The total length when it is known.
    virtual std::optional<std::uint64_t> total_size() { return std::nullopt; }
    // Makes a blocked read return (with what it has) and later reads return 0.
    // Called from another thread than the reader's.
    virtual void cancel() {}
};

// A regular file opened for reading only, shared with other readers and
// writers; nothing for folders, FIFOs, devices and sockets, without blocking.
std::unique_ptr<ByteReader> open_file_reader(std::string const& path);

// Opens the decoding libraries now rather than in the first Decoder::create,
// which otherwise waits for them. Any thread; once is enough, more is harmless.
void prepare_decoding();

using Nanoseconds = std::chrono::nanoseconds;

enum class Probe {
    Anywhere, // the format may be recognised from any part of the content
    // Recognise it from the start of the content where the format allows: for a
    // stream still downloading, whose end has not arrived yet.
    FromStart,
};

class Decoder {
public:
    // Fails when no decoder accepts the content (or the libraries are missing).
    static Result<std::unique_ptr<Decoder>> create(std::unique_ptr<ByteReader>, Probe = Probe::Anywhere);

    virtual ~Decoder() = default;

    // The total duration, when the container states it.
    virtual std::optional<Nanoseconds> total_duration() const = 0;
    // Chooses the sample rate and channel count of what read() returns. Call before the first read.
    virtual bool set_output_format(std::uint32_t sample_rate, std::uint16_t channels) = 0;
    // Fills up to frame_count frames; 0 is the end of the audio.
    virtual std::size_t read(float* out, std::size_t frame_count) = 0;
    // Moves to the position (from the start); false when the content cannot seek there.
    virtual bool seek(Nanoseconds position) = 0;
    // Makes a read blocked in the byte reader return soon, and the decoder end.
    virtual void cancel() = 0;
};

} // namespace corvelin::decode
