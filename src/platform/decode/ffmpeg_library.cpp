#include "platform/decode/ffmpeg_library.h"

#include "platform/log/log.h"
#include "platform/runtime/load_once.h"

#include <dlfcn.h>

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

struct Handles {
    void* avutil = nullptr;
    void* avcodec = nullptr;
    void* avformat = nullptr;
    void* swresample = nullptr;
};

std::optional<Library> load(std::string& failure)
{
    Handles handles;
    for (auto [handle, soname] : {std::pair{&handles.avutil, avutil_soname},
                                  {&handles.avcodec, avcodec_soname},
                                  {&handles.avformat, avformat_soname},
                                  {&handles.swresample, swresample_soname}}) {
        *handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!*handle) {
            char const* error = dlerror();
            failure = error ? error : soname;
            return std::nullopt;
        }
    }
    Library functions;
#define CORVELIN_FFMPEG_RESOLVE(library, name)                                                               \
    functions.name = reinterpret_cast<decltype(&::name)>(dlsym(handles.library, #name));                     \
    if (!functions.name) {                                                                                   \
        failure = std::string("missing ") + #name;                                                           \
        return std::nullopt;                                                                                 \
    }
    CORVELIN_FFMPEG_FUNCTIONS(CORVELIN_FFMPEG_RESOLVE)
#undef CORVELIN_FFMPEG_RESOLVE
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
