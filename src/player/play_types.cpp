/*
 * Turns the player's status values and numbers into the text the front end reads: status names,
 * 128-bit millisecond counts as decimal digits, and JSON payloads built by string concatenation,
 * with free text passed through json_string_text.
 */
#include "player/play_types.h"

#include "platform/json/json_text.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>

namespace corvelin::player {

std::string_view to_string(PlayStatus status)
{
    switch (status) {
    case PlayStatus::Pending:
        return "PENDING";
    case PlayStatus::Playing:
        return "PLAYING";
    case PlayStatus::Pause:
        return "PAUSE";
    case PlayStatus::Stop:
        return "STOP";
    case PlayStatus::Err:
        return "ERR";
    case PlayStatus::Destory:
        return "DESTORY";
    }
    // Reached only for a value outside the enumerators.
    return "ERR";
}

std::string to_string(u128 value)
{
    if (value == 0)
        return "0";
    std::string digits;
    // Digits come out least significant first and are reversed at the end: 1204 pushes 4, 0, 2, 1.
    while (value != 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return {digits.rbegin(), digits.rend()};
}

std::string PlayEvent::debug_form() const
{
    std::string text = "PlayEvent { play_status: ";
    text += to_string(play_status);
    text += ", total_duration: ";
    text += total_duration ? "Some(" + to_string(*total_duration) + ")" : std::string("None");
    text += " }";
    return text;
}

std::string PlayResult::to_json() const
{
    // msg is embedded as a JSON string through text_payload, while the status name is inserted
    // between quotes as it is.
    return "{\"play_status\":\"" + std::string(to_string(play_status)) + "\",\"msg\":" + text_payload(msg) +
           "}";
}

namespace {
std::string optional_number(std::optional<u128> value)
{
    // An unknown total length becomes JSON null.
    return value ? to_string(*value) : std::string("null");
}
} // namespace

std::string progress_payload(std::optional<u128> total_duration, u128 current_duration)
{
    return "{\"total_duration\":" + optional_number(total_duration) +
           ",\"current_duration\":" + to_string(current_duration) + "}";
}

std::string metadata_payload(std::optional<u128> total_duration)
{
    return "{\"total_duration\":" + optional_number(total_duration) + "}";
}

std::string fraction_payload(float fraction)
{
    // JSON has no infinity or NaN.
    if (!std::isfinite(fraction))
        return "0";
    std::array<char, 32> buffer{};
    // With no format given, to_chars writes the shortest text that reads back as the same float;
    // the buffer is ample for any float.
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), fraction);
    if (error != std::errc())
        return "0";
    return std::string(buffer.data(), end);
}

std::string text_payload(std::string_view text)
{
    // Invalid UTF-8 is replaced rather than refused: an event must always go out.
    return json_string_text(text);
}

} // namespace corvelin::player
