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
#include <variant>
#include <vector>

#include "player/requests.h"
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

// Why a value was not accepted.
struct Refusal {
    std::string reason;
};

// The outcome of parsing: the value, or the reason it was refused.
template <class T> class Parsed {
public:
    static Parsed accepted(T value) { return Parsed(std::move(value)); }
    static Parsed refused(std::string reason) { return Parsed(Refusal{std::move(reason)}); }

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Only when ok().
    T const& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    // Only when !ok().
    std::string const& reason() const { return std::get<1>(m_state).reason; }

private:
    explicit Parsed(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    explicit Parsed(Refusal refusal) : m_state(std::in_place_index<1>, std::move(refusal)) {}

    std::variant<T, Refusal> m_state;
};

// Accepts one JSON value into T. Defined for the records above and for the
// scalar argument types: std::string ("dev", "url", ...), float ("val" of
// "set_volume"), std::uint64_t ("val" of "seek", "size" of "download"),
// PlayPlatform ("playPlatform"), ReferDuration and the optional fields.
template <class T> Parsed<T> parse_value(nlohmann::json const& value);

extern template Parsed<std::string> parse_value<std::string>(nlohmann::json const&);
extern template Parsed<std::optional<std::string>>
parse_value<std::optional<std::string>>(nlohmann::json const&);
extern template Parsed<float> parse_value<float>(nlohmann::json const&);
extern template Parsed<std::uint64_t> parse_value<std::uint64_t>(nlohmann::json const&);
extern template Parsed<ReferDuration> parse_value<ReferDuration>(nlohmann::json const&);
extern template Parsed<std::optional<ReferDuration>>
parse_value<std::optional<ReferDuration>>(nlohmann::json const&);
extern template Parsed<PlayPlatform> parse_value<PlayPlatform>(nlohmann::json const&);
extern template Parsed<PlayWithFile> parse_value<PlayWithFile>(nlohmann::json const&);
extern template Parsed<PlayWithStream> parse_value<PlayWithStream>(nlohmann::json const&);
extern template Parsed<WebDAVAuth> parse_value<WebDAVAuth>(nlohmann::json const&);
extern template Parsed<ListFileByWebDAV> parse_value<ListFileByWebDAV>(nlohmann::json const&);
extern template Parsed<CreateNewWindow> parse_value<CreateNewWindow>(nlohmann::json const&);

// The rejection text of an argument that the arguments object lacks.
std::string missing_argument_text(std::string_view command, std::string_view key);
// The rejection text of an argument whose value was refused; ends with the reason.
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason);

// Takes one top-level argument of a command out of its arguments object and
// parses it. A missing key, or a value that does not fit, yields the text the
// call is rejected with; it names the key and the command. Keys the command
// does not name are never looked at.
template <class T>
Parsed<T> take_argument(nlohmann::json const& arguments, std::string_view command, std::string_view key)
{
    auto const found = arguments.is_object() ? arguments.find(key) : arguments.end();
    if (!arguments.is_object() || found == arguments.end()) {
        return Parsed<T>::refused(missing_argument_text(command, key));
    }
    auto parsed = parse_value<T>(*found);
    if (!parsed) {
        return Parsed<T>::refused(invalid_argument_text(command, key, parsed.reason()));
    }
    return parsed;
}

// Answers: compact JSON, keys in declaration order, absent optionals as null.
nlohmann::ordered_json to_json_value(DeviceList const&);
std::string to_json_text(DeviceList const&);

} // namespace corvelin::command
