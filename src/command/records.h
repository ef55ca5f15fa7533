#pragma once

// The argument and result records of the host's commands, and the rules by
// which a JSON value from the page is accepted into them.
//
// A value is parsed from an nlohmann::json that was parsed from the page's raw
// text, so integers and floats keep their written form: 1500 is an integer,
// 1500.0 and 1e3 are floats. Unsigned fields take integers only.
//
// Refusal reasons are worded like a serde-style JSON parser would word them
// ("missing field `audio_id`", "invalid type: floating point `1500.5`,
// expected u64", ...); the page treats them as opaque text, but the record
// expectation texts ("struct PlayWithFile with 4 elements") are fixed.
//
// Thread safety: every function is pure and may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "player/requests.h"
#include "util/result.h"
#include "webdav/requests.h"

#include <nlohmann/json.hpp>

namespace corvelin::command {

// Whole seconds; 128 bits wide natively, but JSON only carries 0..2^64-1.
using ReferDuration = player::u128;

// The drive a stream or a pre-cache download comes from. Travels as its
// upper-case name only.
using player::PlayPlatform;

std::string_view play_platform_name(PlayPlatform);

using player::PlayWithFile;
using player::PlayWithStream;

using webdav::ListFileByWebDAV;
using webdav::WebDAVAuth;

struct CreateNewWindow {
    std::string url;
    std::string label;
    std::string title;

    bool operator==(CreateNewWindow const&) const = default;
};

// The answer of "dev_list".
struct DeviceList {
    std::vector<std::string> device_list;
    std::optional<std::string> cur_device;

    bool operator==(DeviceList const&) const = default;
};

// Accepts one JSON value into T, or refuses it (the reason is the error's
// message). Defined for the records above and for the
// scalar argument types: std::string ("dev", "url", ...), float ("val" of
// "set_volume"), std::uint64_t ("val" of "seek", "size" of "download"),
// PlayPlatform ("playPlatform"), ReferDuration and the optional fields.
template <class T> Result<T> parse_value(nlohmann::json const& value);

extern template Result<std::string> parse_value<std::string>(nlohmann::json const&);
extern template Result<std::optional<std::string>>
parse_value<std::optional<std::string>>(nlohmann::json const&);
extern template Result<float> parse_value<float>(nlohmann::json const&);
extern template Result<std::uint64_t> parse_value<std::uint64_t>(nlohmann::json const&);
extern template Result<ReferDuration> parse_value<ReferDuration>(nlohmann::json const&);
extern template Result<std::optional<ReferDuration>>
parse_value<std::optional<ReferDuration>>(nlohmann::json const&);
extern template Result<PlayPlatform> parse_value<PlayPlatform>(nlohmann::json const&);
extern template Result<PlayWithFile> parse_value<PlayWithFile>(nlohmann::json const&);
extern template Result<PlayWithStream> parse_value<PlayWithStream>(nlohmann::json const&);
extern template Result<WebDAVAuth> parse_value<WebDAVAuth>(nlohmann::json const&);
extern template Result<ListFileByWebDAV> parse_value<ListFileByWebDAV>(nlohmann::json const&);
extern template Result<CreateNewWindow> parse_value<CreateNewWindow>(nlohmann::json const&);

// The rejection text of an argument that the arguments object lacks.
std::string missing_argument_text(std::string_view command, std::string_view key);
// The rejection text of an argument whose value was refused; ends with the reason.
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason);

// Takes one top-level argument of a command out of its arguments object and
// parses it. A missing key, or a value that does not fit, yields the text the
// call is rejected with; it names the key and the command. Keys the command
// does not name are never looked at.
template <class T>
Result<T> take_argument(nlohmann::json const& arguments, std::string_view command, std::string_view key)
{
    auto const found = arguments.is_object() ? arguments.find(key) : arguments.end();
    if (!arguments.is_object() || found == arguments.end()) {
        return Result<T>(Error{missing_argument_text(command, key)});
    }
    auto parsed = parse_value<T>(*found);
    if (!parsed) {
        return Result<T>(Error{invalid_argument_text(command, key, parsed.error().message)});
    }
    return parsed;
}

// Answers: compact JSON, keys in declaration order, absent optionals as null.
nlohmann::ordered_json to_json_value(DeviceList const&);
std::string to_json_text(DeviceList const&);

} // namespace corvelin::command
