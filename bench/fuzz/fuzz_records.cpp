// libFuzzer target: the command records' JSON rules. Any text is parsed as
// the arguments of a call and every record and argument type is taken out of
// it; nothing may crash, hang or leak.

#include "command/records.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace corvelin::command;

namespace {

template <class T> void take_all(nlohmann::json const& arguments)
{
    for (auto key : {"playWithFile", "playWithStream", "val", "size", "url", "absoluteCacheFile",
                     "playPlatform", "dev", "createNewWindow", "listFile", "auth"})
        (void)take_argument<T>(arguments, "fuzz", key);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto arguments =
        nlohmann::json::parse(std::string_view(reinterpret_cast<char const*>(data), size), nullptr, false);
    if (arguments.is_discarded())
        return 0;
    take_all<std::string>(arguments);
    take_all<std::optional<std::string>>(arguments);
    take_all<float>(arguments);
    take_all<std::uint64_t>(arguments);
    take_all<ReferDuration>(arguments);
    take_all<std::optional<ReferDuration>>(arguments);
    take_all<PlayPlatform>(arguments);
    take_all<PlayWithFile>(arguments);
    take_all<PlayWithStream>(arguments);
    take_all<WebDAVAuth>(arguments);
    take_all<ListFileByWebDAV>(arguments);
    take_all<CreateNewWindow>(arguments);
    return 0;
}
