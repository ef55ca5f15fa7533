/*
 * Declares the FFmpeg function table that the decoder calls through, instead of linking against
 * FFmpeg directly. One X-macro list names each function together with its library. It expands here
 * into Library's typed pointers and in ffmpeg_library.cpp into the resolve calls, so both are
 * built from the same names. The FFmpeg headers are included for the types, constants and
 * prototypes that decltype and the decoder use. A function the decoder starts to call needs one
 * line in the list, under the library that exports it, or resolving it fails.
 */
#pragma once

// FFmpeg's libraries, opened when decoding is first needed rather than with
// the program: with what they link they are about a fifth of the program's
// shared libraries, and nothing on the way to the first window decodes.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

namespace corvelin::decode::ffmpeg {

// Every FFmpeg function the decoder calls, with the library it comes from.
#define CORVELIN_FFMPEG_FUNCTIONS(X)                                                                         \
    X(avutil, av_channel_layout_compare)                                                                     \
    X(avutil, av_channel_layout_copy)                                                                        \
    X(avutil, av_channel_layout_default)                                                                     \
    X(avutil, av_channel_layout_uninit)                                                                      \
    X(avutil, av_frame_alloc)                                                                                \
    X(avutil, av_frame_free)                                                                                 \
    X(avutil, av_frame_unref)                                                                                \
    X(avutil, av_free)                                                                                       \
    X(avutil, av_freep)                                                                                      \
    X(avutil, av_log_set_level)                                                                              \
    X(avutil, av_malloc)                                                                                     \
    X(avutil, av_rescale)                                                                                    \
    X(avutil, av_rescale_q)                                                                                  \
    X(avcodec, av_packet_alloc)                                                                              \
    X(avcodec, av_packet_free)                                                                               \
    X(avcodec, av_packet_unref)                                                                              \
    X(avcodec, avcodec_alloc_context3)                                                                       \
    X(avcodec, avcodec_flush_buffers)                                                                        \
    X(avcodec, avcodec_free_context)                                                                         \
    X(avcodec, avcodec_open2)                                                                                \
    X(avcodec, avcodec_parameters_to_context)                                                                \
    X(avcodec, avcodec_receive_frame)                                                                        \
    X(avcodec, avcodec_send_packet)                                                                          \
    X(avformat, av_find_best_stream)                                                                         \
    X(avformat, av_read_frame)                                                                               \
    X(avformat, av_seek_frame)                                                                               \
    X(avformat, avformat_alloc_context)                                                                      \
    X(avformat, avformat_close_input)                                                                        \
    X(avformat, avformat_find_stream_info)                                                                   \
    X(avformat, avformat_open_input)                                                                         \
    X(avformat, avio_alloc_context)                                                                          \
    X(avformat, avio_context_free)                                                                           \
    X(swresample, swr_alloc_set_opts2)                                                                       \
    X(swresample, swr_convert)                                                                               \
    X(swresample, swr_free)                                                                                  \
    X(swresample, swr_get_out_samples)                                                                       \
    X(swresample, swr_init)

// A plain aggregate of function pointers. load returns it only after complete() has succeeded for
// every library, so callers do not check members for null.
struct Library {
// decltype(&::name) gives each pointer the exact type of the FFmpeg prototype, so a call through
// it is type-checked like a direct call. The leading :: takes the global C function, not a name in
// this namespace. Example: av_free becomes a member of type void (*)(void*) named av_free.
#define CORVELIN_FFMPEG_POINTER(library, name) decltype(&::name) name = nullptr;
    // There is one member per list entry, in list order; the library column is ignored in this
    // expansion.
    CORVELIN_FFMPEG_FUNCTIONS(CORVELIN_FFMPEG_POINTER)
#undef CORVELIN_FFMPEG_POINTER
};

// The functions, or nothing when a library or a function is missing (logged
// once). Opened on the first call, from any thread; the libraries stay open.
Library const* library();

} // namespace corvelin::decode::ffmpeg
