#pragma once

// What the front end asks the engine to play or pre-cache.

#include <cstdint>
#include <optional>
#include <string>

namespace corvelin::player {

using u128 = unsigned __int128;

struct PlayWithFile {
    std::string audio_path;
    std::string audio_id;
    float volume = 0;
    std::optional<u128> refer_duration; // whole seconds

    bool operator==(PlayWithFile const&) const = default;
};

enum class PlayPlatform { AliyunDrive, BaiduDrive };

struct PlayWithStream {
    std::string url;
    std::string cache_path;
    PlayPlatform play_platform = PlayPlatform::AliyunDrive;
    std::uint64_t size = 0;
    std::string audio_id;
    float volume = 0;
    std::optional<u128> refer_duration; // whole seconds

    bool operator==(PlayWithStream const&) const = default;
};

// A next track to download into the cache.
struct PrecacheTask {
    std::string url;
    std::string absolute_cache_file;
    std::uint64_t size = 0;
    PlayPlatform play_platform = PlayPlatform::AliyunDrive;

    bool operator==(PrecacheTask const&) const = default;
};

} // namespace corvelin::player
