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
char const* const avutil_soname = CORVELIN_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR);
char const* const avcodec_soname = CORVELIN_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR);
char const* const avformat_soname = CORVELIN_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR);
char const* const swresample_soname = CORVELIN_SONAME("swresample", LIBSWRESAMPLE_VERSION_MAJOR);
#undef CORVELIN_SONAME

std::optional<Library> load(std::string& failure)
{
    auto avutil = runtime::SharedLibrary::open(avutil_soname, failure);
    if (!avutil)
        return std::nullopt;
    auto avcodec = runtime::SharedLibrary::open(avcodec_soname, failure);
    if (!avcodec)
        return std::nullopt;
    auto avformat = runtime::SharedLibrary::open(avformat_soname, failure);
    if (!avformat)
        return std::nullopt;
    auto swresample = runtime::SharedLibrary::open(swresample_soname, failure);
    if (!swresample)
        return std::nullopt;
    Library functions;
#define CORVELIN_FFMPEG_RESOLVE(library, name) library->resolve(functions.name, #name);
    CORVELIN_FFMPEG_FUNCTIONS(CORVELIN_FFMPEG_RESOLVE)
#undef CORVELIN_FFMPEG_RESOLVE
    for (auto const* opened : {&*avutil, &*avcodec, &*avformat, &*swresample})
        if (!opened->complete(failure))
            return std::nullopt;
    return functions;
}

} // namespace

Library const* library()
{
    static runtime::LoadOnce<Library> once;
    return once.get(load, [](std::string const& failure) {
        log::error(log::target::player, "cannot load FFmpeg: " + failure);
    });
}

} // namespace corvelin::decode::ffmpeg
