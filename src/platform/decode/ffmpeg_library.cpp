/*
 * Loads the four FFmpeg shared libraries by the exact major version compiled against and fills a
 * Library table with every function the decoder uses. library() hands load to a static LoadOnce
 * and logs its failure through the callback. A missing library, or any function missing from one,
 * fails the whole load.
 */
#include "platform/decode/ffmpeg_library.h"

#include "platform/log/log.h"
#include "platform/runtime/load_once.h"
#include "platform/runtime/shared_library.h"

#include <optional>
#include <string>

namespace corvelin::decode::ffmpeg {
namespace {

// The major versions the decoder was built against: another major version is another interface.
#define CORVELIN_SONAME(name, major) ("lib" name ".so." AV_STRINGIFY(major))
// Example: a major version N for avutil gives the name "libavutil.so.N".
char const* const avutil_soname = CORVELIN_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR);
char const* const avcodec_soname = CORVELIN_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR);
char const* const avformat_soname = CORVELIN_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR);
char const* const swresample_soname = CORVELIN_SONAME("swresample", LIBSWRESAMPLE_VERSION_MAJOR);
#undef CORVELIN_SONAME

Result<Library> load()
{
    // The libraries are opened in dependency order, and the first that cannot be opened ends the
    // load with its error.
    auto avutil = runtime::SharedLibrary::open(avutil_soname);
    if (!avutil)
        return std::move(avutil).error();
    auto avcodec = runtime::SharedLibrary::open(avcodec_soname);
    if (!avcodec)
        return std::move(avcodec).error();
    auto avformat = runtime::SharedLibrary::open(avformat_soname);
    if (!avformat)
        return std::move(avformat).error();
    auto swresample = runtime::SharedLibrary::open(swresample_soname);
    if (!swresample)
        return std::move(swresample).error();
    Library functions;
// Each list entry resolves its function from the library it names; names that cannot be resolved
// are reported by complete() just below.
#define CORVELIN_FFMPEG_RESOLVE(library, name) library.value().resolve(functions.name, #name);
    CORVELIN_FFMPEG_FUNCTIONS(CORVELIN_FFMPEG_RESOLVE)
#undef CORVELIN_FFMPEG_RESOLVE
    for (auto const* opened : {&avutil.value(), &avcodec.value(), &avformat.value(), &swresample.value()})
        if (auto complete = opened->complete(); !complete)
            return std::move(complete).error();
    return functions;
}

} // namespace

Library const* library()
{
    static runtime::LoadOnce<Library> once;
    // The callback receives the failure text from load and adds the player log target and a
    // prefix.
    return once.get(load, [](std::string const& failure) {
        log::error(log::target::player, "cannot load FFmpeg: " + failure);
    });
}

} // namespace corvelin::decode::ffmpeg
