// The sound server's client library, opened on a thread of its own while the program starts
// rather than with the program. With what it links (the sound file library and its codecs) it
// costs several milliseconds of loading before main(), on the thread that then opens the
// windows; loaded beside them, it is there by the time the setup step opens the engine's output.
//
// This file defines the part of PulseAudio's interface that pulse_audio_output.cpp calls, under
// PulseAudio's own names, so that file is written against <pulse/pulseaudio.h> as usual. Each
// call goes to the library, which preload() or the first call opens. Without the library (or
// one of its functions) every call fails as PulseAudio reports failures: null objects, negative
// error numbers, failed states; the reason is logged once.

#include "platform/audio/audio_output.h"
#include "platform/log/log.h"
#include "platform/runtime/load_once.h"
#include "platform/runtime/shared_library.h"

#include <optional>
#include <string>

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

// Hidden: the executable exports its symbols (the window toolkit asks for that), and exported,
// the definitions below would stand in for the library's own functions in its internal calls.
#define CORVELIN_PULSE_ENTRY extern "C" __attribute__((visibility("hidden")))

// Every function of the library that the output uses.
#define CORVELIN_PULSE_FUNCTIONS(X)                                                                          \
    X(pa_channel_map_init_extend)                                                                            \
    X(pa_context_connect)                                                                                    \
    X(pa_context_disconnect)                                                                                 \
    X(pa_context_get_server_info)                                                                            \
    X(pa_context_get_sink_info_by_name)                                                                      \
    X(pa_context_get_sink_info_list)                                                                         \
    X(pa_context_get_source_info_list)                                                                       \
    X(pa_context_get_state)                                                                                  \
    X(pa_context_new)                                                                                        \
    X(pa_context_rttime_new)                                                                                 \
    X(pa_context_set_state_callback)                                                                         \
    X(pa_context_set_subscribe_callback)                                                                     \
    X(pa_context_subscribe)                                                                                  \
    X(pa_context_unref)                                                                                      \
    X(pa_operation_cancel)                                                                                   \
    X(pa_operation_get_state)                                                                                \
    X(pa_operation_unref)                                                                                    \
    X(pa_rtclock_now)                                                                                        \
    X(pa_stream_begin_write)                                                                                 \
    X(pa_stream_cancel_write)                                                                                \
    X(pa_stream_connect_playback)                                                                            \
    X(pa_stream_cork)                                                                                        \
    X(pa_stream_disconnect)                                                                                  \
    X(pa_stream_flush)                                                                                       \
    X(pa_stream_get_buffer_attr)                                                                             \
    X(pa_stream_get_latency)                                                                                 \
    X(pa_stream_get_state)                                                                                   \
    X(pa_stream_new)                                                                                         \
    X(pa_stream_set_state_callback)                                                                          \
    X(pa_stream_set_underflow_callback)                                                                      \
    X(pa_stream_set_write_callback)                                                                          \
    X(pa_stream_unref)                                                                                       \
    X(pa_stream_update_timing_info)                                                                          \
    X(pa_stream_writable_size)                                                                               \
    X(pa_stream_write)                                                                                       \
    X(pa_threaded_mainloop_free)                                                                             \
    X(pa_threaded_mainloop_get_api)                                                                          \
    X(pa_threaded_mainloop_lock)                                                                             \
    X(pa_threaded_mainloop_new)                                                                              \
    X(pa_threaded_mainloop_signal)                                                                           \
    X(pa_threaded_mainloop_start)                                                                            \
    X(pa_threaded_mainloop_stop)                                                                             \
    X(pa_threaded_mainloop_unlock)                                                                           \
    X(pa_threaded_mainloop_wait)

namespace corvelin::audio {
namespace {

// The library's file name: its interface number has been 0 since the first release.
char const* const soname = "libpulse.so.0";

// One slot per function in the list, each a pointer of the exact type that <pulse/pulseaudio.h>
// declares, so a signature change in the header changes the slot with it and a cast cannot drift
// from the declaration. To use one more function, add it to the list and write its entry below;
// the list alone drives both the slots and their lookup.
struct Library {
// The :: picks the global PulseAudio declaration rather than the member of the same name being
// declared, and every slot starts null until the lookup fills it.
#define CORVELIN_PULSE_SLOT(name) decltype(&::name) name = nullptr;
    CORVELIN_PULSE_FUNCTIONS(CORVELIN_PULSE_SLOT)
#undef CORVELIN_PULSE_SLOT
};

// Fills every slot of functions from library. The symbol is looked up in the opened library's
// handle, not in this executable, so it finds the library's own definition and not the hidden
// entry of the same name below.
void resolve_all(runtime::SharedLibrary& library, Library& functions)
{
// #name spells the lookup with the slot's own name, so a slot and the symbol it asks for cannot
// differ.
#define CORVELIN_PULSE_RESOLVE(name) library.resolve(functions.name, #name);
    CORVELIN_PULSE_FUNCTIONS(CORVELIN_PULSE_RESOLVE)
#undef CORVELIN_PULSE_RESOLVE
}

// Opens the library by soname and hands resolve_all the slots to fill; the Result carries either
// the filled table or the reason it could not be built.
Result<Library> load()
{
    return runtime::load_functions<Library>(soname, resolve_all);
}

// Opened once, from any thread; the library stays open.
Library const* library()
{
    // A function-local static, so the language makes its construction happen once even if the
    // loading thread and a first call race to it.
    static runtime::LoadOnce<Library> once;
    // get() runs load at most once and passes any failure text to the lambda; the pointer it
    // returns is null when loading failed, and each entry below reads null as "no library".
    return once.get(load, [](std::string const& failure) {
        // The message joins the fixed text with the failure reason, so the log names what went
        // wrong, for example which file or symbol was not found.
        log::error(log::target::player, "cannot load the sound server's library: " + failure);
    });
}

} // namespace

// Meant for the thread started at program start; the returned pointer is discarded because only
// the side effect matters, and a failure is logged here rather than at the output's first call.
void preload()
{
    // After this returns, the output's first call finds the library already opened.
    library();
}

} // namespace corvelin::audio

using corvelin::audio::library;

// Without the library the map is left as the caller passed it and null comes back, so the caller
// must check the result before using m.
CORVELIN_PULSE_ENTRY pa_channel_map* pa_channel_map_init_extend(pa_channel_map* m, unsigned channels,
                                                                pa_channel_map_def_t def)
{
    // Each entry asks library() again rather than keeping a copy, so every entry sees the same
    // single outcome of loading.
    auto const* pulse = library();
    return pulse ? pulse->pa_channel_map_init_extend(m, channels, def) : nullptr;
}

// A negated PulseAudio error code, the same form the library's own failures take, so the output's
// existing error checks handle a missing library unchanged.
CORVELIN_PULSE_ENTRY int pa_context_connect(pa_context* c, char const* server, pa_context_flags_t flags,
                                            pa_spawn_api const* api)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_context_connect(c, server, flags, api) : -PA_ERR_NOTSUPPORTED;
}

// Nothing to disconnect: without the library pa_context_new below returns null, so no context can
// exist for c to name.
CORVELIN_PULSE_ENTRY void pa_context_disconnect(pa_context* c)
{
    if (auto const* pulse = library())
        pulse->pa_context_disconnect(c);
}

// A null operation is how PulseAudio reports that a request could not be sent; the callback is
// never invoked, so nothing waits for it.
CORVELIN_PULSE_ENTRY pa_operation* pa_context_get_server_info(pa_context* c, pa_server_info_cb_t cb,
                                                              void* userdata)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_context_get_server_info(c, cb, userdata) : nullptr;
}

CORVELIN_PULSE_ENTRY pa_operation* pa_context_get_sink_info_by_name(pa_context* c, char const* name,
                                                                    pa_sink_info_cb_t cb, void* userdata)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_context_get_sink_info_by_name(c, name, cb, userdata) : nullptr;
}

CORVELIN_PULSE_ENTRY pa_operation* pa_context_get_sink_info_list(pa_context* c, pa_sink_info_cb_t cb,
                                                                 void* userdata)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_context_get_sink_info_list(c, cb, userdata) : nullptr;
}

CORVELIN_PULSE_ENTRY pa_operation* pa_context_get_source_info_list(pa_context* c, pa_source_info_cb_t cb,
                                                                   void* userdata)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_context_get_source_info_list(c, cb, userdata) : nullptr;
}

// PA_CONTEXT_FAILED is a final state and PA_CONTEXT_IS_GOOD is false for it, so a loop waiting for
// PA_CONTEXT_READY stops instead of waiting on a loop that never runs.
CORVELIN_PULSE_ENTRY pa_context_state_t pa_context_get_state(pa_context const* c)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_context_get_state(c) : PA_CONTEXT_FAILED;
}

// Null here is the first failure the output meets, before any other object is made.
CORVELIN_PULSE_ENTRY pa_context* pa_context_new(pa_mainloop_api* mainloop, char const* name)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_context_new(mainloop, name) : nullptr;
}

// No timer event is made and cb is never called; the caller gets null as it would from a failed
// request.
CORVELIN_PULSE_ENTRY pa_time_event* pa_context_rttime_new(pa_context const* c, pa_usec_t usec,
                                                          pa_time_event_cb_t cb, void* userdata)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_context_rttime_new(c, usec, cb, userdata) : nullptr;
}

// The callback is simply not installed; no state change can occur to report.
CORVELIN_PULSE_ENTRY void pa_context_set_state_callback(pa_context* c, pa_context_notify_cb_t cb,
                                                        void* userdata)
{
    if (auto const* pulse = library())
        pulse->pa_context_set_state_callback(c, cb, userdata);
}

CORVELIN_PULSE_ENTRY void pa_context_set_subscribe_callback(pa_context* c, pa_context_subscribe_cb_t cb,
                                                            void* userdata)
{
    if (auto const* pulse = library())
        pulse->pa_context_set_subscribe_callback(c, cb, userdata);
}

// Null, so no subscription exists and the subscribe callback set above never fires.
CORVELIN_PULSE_ENTRY pa_operation* pa_context_subscribe(pa_context* c, pa_subscription_mask_t m,
                                                        pa_context_success_cb_t cb, void* userdata)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_context_subscribe(c, m, cb, userdata) : nullptr;
}

CORVELIN_PULSE_ENTRY void pa_context_unref(pa_context* c)
{
    if (auto const* pulse = library())
        pulse->pa_context_unref(c);
}

CORVELIN_PULSE_ENTRY void pa_operation_cancel(pa_operation* o)
{
    if (auto const* pulse = library())
        pulse->pa_operation_cancel(o);
}

// Anything but PA_OPERATION_RUNNING ends a wait on an operation; cancelled says it did not
// complete, so the caller does not read a result from it.
CORVELIN_PULSE_ENTRY pa_operation_state_t pa_operation_get_state(pa_operation const* o)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_operation_get_state(o) : PA_OPERATION_CANCELLED;
}

// Matches pa_operation_cancel above: both do nothing without the library, as no operation was ever
// returned.
CORVELIN_PULSE_ENTRY void pa_operation_unref(pa_operation* o)
{
    if (auto const* pulse = library())
        pulse->pa_operation_unref(o);
}

// Zero microseconds; a deadline computed from it lies in the past, but no timer can be made from
// it, since pa_context_rttime_new also fails.
CORVELIN_PULSE_ENTRY pa_usec_t pa_rtclock_now()
{
    auto const* pulse = library();
    return pulse ? pulse->pa_rtclock_now() : 0;
}

// On failure data and nbytes are left untouched, so the caller must check the result before
// reading either.
CORVELIN_PULSE_ENTRY int pa_stream_begin_write(pa_stream* p, void** data, size_t* nbytes)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_stream_begin_write(p, data, nbytes) : -PA_ERR_NOTSUPPORTED;
}

CORVELIN_PULSE_ENTRY int pa_stream_cancel_write(pa_stream* p)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_stream_cancel_write(p) : -PA_ERR_NOTSUPPORTED;
}

// Negative error, so the stream never reaches a connected state; pa_stream_get_state below reports
// that as PA_STREAM_FAILED.
CORVELIN_PULSE_ENTRY int pa_stream_connect_playback(pa_stream* s, char const* dev, pa_buffer_attr const* attr,
                                                    pa_stream_flags_t flags, pa_cvolume const* volume,
                                                    pa_stream* sync_stream)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_stream_connect_playback(s, dev, attr, flags, volume, sync_stream)
                 : -PA_ERR_NOTSUPPORTED;
}

CORVELIN_PULSE_ENTRY pa_operation* pa_stream_cork(pa_stream* s, int b, pa_stream_success_cb_t cb,
                                                  void* userdata)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_stream_cork(s, b, cb, userdata) : nullptr;
}

// Returns the error code rather than nothing, keeping the int result that callers compare against
// zero.
CORVELIN_PULSE_ENTRY int pa_stream_disconnect(pa_stream* s)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_stream_disconnect(s) : -PA_ERR_NOTSUPPORTED;
}

CORVELIN_PULSE_ENTRY pa_operation* pa_stream_flush(pa_stream* s, pa_stream_success_cb_t cb, void* userdata)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_stream_flush(s, cb, userdata) : nullptr;
}

// Null, not a zeroed struct: the caller must check before reading the attributes.
CORVELIN_PULSE_ENTRY pa_buffer_attr const* pa_stream_get_buffer_attr(pa_stream* s)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_stream_get_buffer_attr(s) : nullptr;
}

// The same error as the library's own failure; r_usec and negative are not written, so their
// earlier values must not be read as a latency.
CORVELIN_PULSE_ENTRY int pa_stream_get_latency(pa_stream* s, pa_usec_t* r_usec, int* negative)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_stream_get_latency(s, r_usec, negative) : -PA_ERR_NOTSUPPORTED;
}

// PA_STREAM_FAILED is final and PA_STREAM_IS_GOOD is false for it, ending any wait for
// PA_STREAM_READY.
CORVELIN_PULSE_ENTRY pa_stream_state_t pa_stream_get_state(pa_stream const* p)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_stream_get_state(p) : PA_STREAM_FAILED;
}

// Null, so no stream object is made and every stream entry below only ever sees pointers that did
// not come from this path.
CORVELIN_PULSE_ENTRY pa_stream* pa_stream_new(pa_context* c, char const* name, pa_sample_spec const* ss,
                                              pa_channel_map const* map)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_stream_new(c, name, ss, map) : nullptr;
}

CORVELIN_PULSE_ENTRY void pa_stream_set_state_callback(pa_stream* s, pa_stream_notify_cb_t cb, void* userdata)
{
    if (auto const* pulse = library())
        pulse->pa_stream_set_state_callback(s, cb, userdata);
}

// Not installed, so the underflow handler never runs; no playback happens that could run short.
CORVELIN_PULSE_ENTRY void pa_stream_set_underflow_callback(pa_stream* p, pa_stream_notify_cb_t cb,
                                                           void* userdata)
{
    if (auto const* pulse = library())
        pulse->pa_stream_set_underflow_callback(p, cb, userdata);
}

CORVELIN_PULSE_ENTRY void pa_stream_set_write_callback(pa_stream* p, pa_stream_request_cb_t cb,
                                                       void* userdata)
{
    if (auto const* pulse = library())
        pulse->pa_stream_set_write_callback(p, cb, userdata);
}

CORVELIN_PULSE_ENTRY void pa_stream_unref(pa_stream* s)
{
    if (auto const* pulse = library())
        pulse->pa_stream_unref(s);
}

CORVELIN_PULSE_ENTRY pa_operation* pa_stream_update_timing_info(pa_stream* p, pa_stream_success_cb_t cb,
                                                                void* userdata)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_stream_update_timing_info(p, cb, userdata) : nullptr;
}

// Zero bytes writable, so a fill loop that writes up to this size writes nothing.
CORVELIN_PULSE_ENTRY size_t pa_stream_writable_size(pa_stream const* p)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_stream_writable_size(p) : 0;
}

// free_cb is not called on this path, so data stays the caller's to release.
CORVELIN_PULSE_ENTRY int pa_stream_write(pa_stream* p, void const* data, size_t nbytes, pa_free_cb_t free_cb,
                                         int64_t offset, pa_seek_mode_t seek)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_stream_write(p, data, nbytes, free_cb, offset, seek) : -PA_ERR_NOTSUPPORTED;
}

CORVELIN_PULSE_ENTRY void pa_threaded_mainloop_free(pa_threaded_mainloop* m)
{
    if (auto const* pulse = library())
        pulse->pa_threaded_mainloop_free(m);
}

// Null API: pa_context_new above would receive it, but without the library that call fails first
// anyway.
CORVELIN_PULSE_ENTRY pa_mainloop_api* pa_threaded_mainloop_get_api(pa_threaded_mainloop* m)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_threaded_mainloop_get_api(m) : nullptr;
}

// Lock and unlock both do nothing without the library, so a caller's lock, work, unlock sequence
// stays balanced.
CORVELIN_PULSE_ENTRY void pa_threaded_mainloop_lock(pa_threaded_mainloop* m)
{
    if (auto const* pulse = library())
        pulse->pa_threaded_mainloop_lock(m);
}

// Null, the earliest failure in the output's setup order: loop, then context, then stream.
CORVELIN_PULSE_ENTRY pa_threaded_mainloop* pa_threaded_mainloop_new()
{
    auto const* pulse = library();
    return pulse ? pulse->pa_threaded_mainloop_new() : nullptr;
}

CORVELIN_PULSE_ENTRY void pa_threaded_mainloop_signal(pa_threaded_mainloop* m, int wait_for_accept)
{
    if (auto const* pulse = library())
        pulse->pa_threaded_mainloop_signal(m, wait_for_accept);
}

// A negative code, matching the library's own failure result for a loop that cannot start.
CORVELIN_PULSE_ENTRY int pa_threaded_mainloop_start(pa_threaded_mainloop* m)
{
    auto const* pulse = library();
    return pulse ? pulse->pa_threaded_mainloop_start(m) : -PA_ERR_NOTSUPPORTED;
}

CORVELIN_PULSE_ENTRY void pa_threaded_mainloop_stop(pa_threaded_mainloop* m)
{
    if (auto const* pulse = library())
        pulse->pa_threaded_mainloop_stop(m);
}

CORVELIN_PULSE_ENTRY void pa_threaded_mainloop_unlock(pa_threaded_mainloop* m)
{
    if (auto const* pulse = library())
        pulse->pa_threaded_mainloop_unlock(m);
}

// Returns at once instead of blocking; waits built around it end because the state entries above
// report final failed states.
CORVELIN_PULSE_ENTRY void pa_threaded_mainloop_wait(pa_threaded_mainloop* m)
{
    if (auto const* pulse = library())
        pulse->pa_threaded_mainloop_wait(m);
}
