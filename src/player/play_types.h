#pragma once

// The engine's shared vocabulary: playback status, the progress thread's
// messages, the play results and the event payloads, with their JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvelin::player {

using u128 = unsigned __int128;

enum class PlayStatus : std::uint8_t {
    Pending,
    Playing,
    Pause,
    Stop,
    Err,
    Destory, // the output device was given up; never leaves the engine
};

std::string_view to_string(PlayStatus);
// The decimal digits of an unsigned 128-bit number.
std::string to_string(u128);

// A message to the progress thread.
struct PlayEvent {
    PlayStatus play_status = PlayStatus::Stop;
    std::optional<u128> total_duration; // milliseconds; only with Playing

    // "PlayEvent { play_status: PLAYING, total_duration: Some(1000) }"
    std::string debug_form() const;
};

struct PlayResult {
    PlayStatus play_status = PlayStatus::Stop;
    std::string msg;

    std::string to_json() const;
    bool operator==(PlayResult const&) const = default;
};

namespace message {
inline constexpr std::string_view no_device = "未找到可用的音频设备";
inline constexpr std::string_view decode_failed = "解码失败";
inline constexpr std::string_view file_not_found = "file not found";
inline constexpr std::string_view drive_refused = "由于网盘限制，您被风控了，请稍后再试";
// A stream that ended before it could start: no answer, a broken or short body.
inline constexpr std::string_view load_failed = "歌曲加载失败，请稍后再试";
inline constexpr std::string_view success = "success";
} // namespace message

// The events the engine sends to the window "main".
namespace event {
inline constexpr std::string_view time_update = "ontimeupdate";
inline constexpr std::string_view metadata = "onmetadata";
inline constexpr std::string_view start = "onstart";
inline constexpr std::string_view status_change = "onstatuschange";
inline constexpr std::string_view buffer = "onbuffer";
inline constexpr std::string_view ended = "onended";
inline constexpr std::string_view device_change = "ondevicechange";
} // namespace event

// {"total_duration":T|null,"current_duration":C}
std::string progress_payload(std::optional<u128> total_duration, u128 current_duration);
// {"total_duration":T|null}
std::string metadata_payload(std::optional<u128> total_duration);
// A 32-bit fraction in its shortest decimal form (0.01, not 0.009999999776482582).
std::string fraction_payload(float);
// A JSON string.
std::string text_payload(std::string_view);

} // namespace corvelin::player
