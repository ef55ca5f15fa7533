/*
 * Turns parsed JSON argument values into the scalars and command records the dispatcher needs,
 * producing serde-like error texts when a value does not fit. Each type has a ValueParser
 * specialization; records are described by Field tables whose entries parse one member each, and
 * parse_record drives a table over either a JSON object or a positional array. parse_value is the
 * exported entry point, explicitly instantiated for the supported types, and the file also builds
 * the argument error texts and the device-list answer.
 */
#include "command/records.h"

#include "platform/json/json_text.h"

#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

namespace corvelin::command {

namespace {

using nlohmann::json;

// How the refused value looks in a reason: "integer `-1`", "string \"x\"", ...
std::string describe(json const& value)
{
    // The value -1 gives "integer `-1`", and a string is shown with its JSON quotes; arrays and
    // objects are named, not printed.
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return "integer `" + json_text(value) + "`";
    case json::value_t::number_float:
        return "floating point `" + json_text(value) + "`";
    case json::value_t::string:
        return "string " + json_text(value);
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

std::string invalid_type(json const& value, std::string_view expected)
{
    // For example true against u64 gives "invalid type: boolean `true`, expected u64".
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

template <class T> Result<T> refuse_type(json const& value, std::string_view expected)
{
    return Result<T>(Error{invalid_type(value, expected)});
}

// The serde-style names of the expected scalar types.
constexpr std::string_view expect_string = "a string";
constexpr std::string_view expect_f32 = "f32";
constexpr std::string_view expect_u64 = "u64";
constexpr std::string_view expect_u128 = "u128";

// Unsigned fields take integer literals only: a fraction or an exponent makes
// the value a float even when it is whole, and a literal past 2^64-1 also
// arrives as a float, so both are refused here by type.
Result<std::uint64_t> parse_unsigned(json const& value, std::string_view expected)
{
    // The parser stores non-negative integer literals as unsigned and negative ones as signed, so
    // 7 takes the first case and -1 is refused as "invalid value: integer `-1`, expected u64"; a
    // signed non-negative value can still come from JSON built in code.
    switch (value.type()) {
    case json::value_t::number_unsigned:
        return Result<std::uint64_t>(value.get<std::uint64_t>());
    case json::value_t::number_integer: {
        auto const signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) {
            return Result<std::uint64_t>(static_cast<std::uint64_t>(signed_value));
        }
        return Result<std::uint64_t>(
            Error{"invalid value: " + describe(value) + ", expected " + std::string(expected)});
    }
    default:
        return refuse_type<std::uint64_t>(value, expected);
    }
}

float nearest_float(double value)
{
    // Converting a double outside float's range is undefined in C++; IEEE
    // rounding sends everything from the midpoint above FLT_MAX to infinity.
    constexpr double overflow_from = 0x1.ffffffp127;
    // For example 3.5e38 lies above the threshold and becomes positive infinity, -3.5e38 negative
    // infinity, while FLT_MAX itself converts exactly.
    if (std::fabs(value) >= overflow_from) {
        auto const infinity = std::numeric_limits<float>::infinity();
        return value > 0 ? infinity : -infinity;
    }
    return static_cast<float>(value);
}

// Only the specializations below exist, so a field of any other type does not compile.
template <class T> struct ValueParser;

template <> struct ValueParser<std::string> {
    static Result<std::string> parse(json const& value)
    {
        if (!value.is_string()) {
            return refuse_type<std::string>(value, expect_string);
        }
        return Result<std::string>(value.get<std::string>());
    }
};

template <> struct ValueParser<float> {
    static Result<float> parse(json const& value)
    {
        switch (value.type()) {
        case json::value_t::number_unsigned:
            // Integers are accepted as floats too, so 50 becomes 50.0f; very large integers round
            // to a nearby float.
            return Result<float>(static_cast<float>(value.get<std::uint64_t>()));
        case json::value_t::number_integer:
            return Result<float>(static_cast<float>(value.get<std::int64_t>()));
        case json::value_t::number_float:
            return Result<float>(nearest_float(value.get<double>()));
        default:
            return refuse_type<float>(value, expect_f32);
        }
    }
};

template <> struct ValueParser<std::uint64_t> {
    static Result<std::uint64_t> parse(json const& value) { return parse_unsigned(value, expect_u64); }
};

template <> struct ValueParser<ReferDuration> {
    static Result<ReferDuration> parse(json const& value)
    {
        // A ReferDuration is read with the u64 rules, but refusals name u128 as the expected type.
        auto parsed = parse_unsigned(value, expect_u128);
        if (!parsed) {
            return Result<ReferDuration>(Error{parsed.error().message});
        }
        return Result<ReferDuration>(parsed.value());
    }
};

template <class T> struct ValueParser<std::optional<T>> {
    static Result<std::optional<T>> parse(json const& value)
    {
        // Null means absent; any other value must parse as T and fails with T's own reason.
        if (value.is_null()) {
            return Result<std::optional<T>>(std::nullopt);
        }
        auto parsed = ValueParser<T>::parse(value);
        if (!parsed) {
            return Result<std::optional<T>>(Error{parsed.error().message});
        }
        return Result<std::optional<T>>(std::move(parsed).value());
    }
};

// One table serves both directions: platform_named maps text to a value, play_platform_name maps a
// value back to text.
constexpr std::array<std::pair<std::string_view, PlayPlatform>, 2> platform_names{{
    {"ALIYUN_DRIVE", PlayPlatform::AliyunDrive},
    {"BAIDU_DRIVE", PlayPlatform::BaiduDrive},
}};

std::optional<PlayPlatform> platform_named(std::string_view name)
{
    for (auto const& [text, platform] : platform_names) {
        if (text == name) {
            return platform;
        }
    }
    return std::nullopt;
}

std::string unknown_variant(std::string_view name)
{
    return "unknown variant `" + std::string(name) + "`, expected `ALIYUN_DRIVE` or `BAIDU_DRIVE`";
}

// An enumeration travels as its name, or as a one-key object {"NAME": null}
// (the externally tagged form of a unit variant).
template <> struct ValueParser<PlayPlatform> {
    static Result<PlayPlatform> parse(json const& value)
    {
        // A string must equal one of the table's names; an object must have exactly one key, a
        // listed name, mapped to null. So {} fails the single-key test, a listed name mapped to 1
        // is refused as an invalid type expecting a unit variant, and a number fails as "expected
        // string or map".
        if (value.is_string()) {
            auto const& name = value.get_ref<std::string const&>();
            if (auto platform = platform_named(name)) {
                return Result<PlayPlatform>(*platform);
            }
            return Result<PlayPlatform>(Error{unknown_variant(name)});
        }
        if (value.is_object()) {
            if (value.size() != 1) {
                return Result<PlayPlatform>(Error{"invalid value: map, expected map with a single key"});
            }
            auto const entry = value.begin();
            auto const platform = platform_named(entry.key());
            if (!platform) {
                return Result<PlayPlatform>(Error{unknown_variant(entry.key())});
            }
            if (!entry.value().is_null()) {
                return refuse_type<PlayPlatform>(entry.value(), "unit variant");
            }
            return Result<PlayPlatform>(*platform);
        }
        return refuse_type<PlayPlatform>(value, "string or map");
    }
};

// Records are described by a table of their fields in declaration order; the
// same table drives the object form and the array form.
template <class R> struct Field {
    std::string_view name;
    // Set by field() from the member type: only std::optional members may be left out.
    bool required;
    // Parses the value into the field; gives the reason when it does not fit.
    std::optional<std::string> (*assign)(R&, json const&);
};

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};

// Splits a pointer-to-member into its record type and member type, so a table entry needs only the
// member.
template <auto Member> struct MemberOf;
template <class R, class T, T R::*Member> struct MemberOf<Member> {
    using Record = R;
    using Type = T;
};

template <auto Member>
std::optional<std::string> assign_member(typename MemberOf<Member>::Record& record, json const& value)
{
    // On failure the member is left untouched and the reason is returned; parse_record then
    // discards the whole record.
    auto parsed = ValueParser<typename MemberOf<Member>::Type>::parse(value);
    if (!parsed) {
        return parsed.error().message;
    }
    record.*Member = std::move(parsed).value();
    return std::nullopt;
}

template <auto Member> constexpr Field<typename MemberOf<Member>::Record> field(std::string_view name)
{
    // A std::optional<std::string> member becomes an optional field, a plain std::string member a
    // required one.
    return {name, !is_optional<typename MemberOf<Member>::Type>::value, &assign_member<Member>};
}

template <class R, std::size_t N>
Result<R> parse_record(json const& value, std::string_view record_name, std::array<Field<R>, N> const& fields)
{
    // Value-initialized so optional members never seen in the input stay empty.
    R record{};
    if (value.is_object()) {
        std::array<bool, N> seen{};
        // Keys with no matching field are ignored, and each key is looked up by a linear scan of
        // the table.
        for (auto entry = value.begin(); entry != value.end(); ++entry) {
            for (std::size_t index = 0; index < N; ++index) {
                if (fields[index].name != entry.key()) {
                    continue;
                }
                // The first failing field stops the parse; nlohmann::json keeps object keys
                // sorted, so with a bad audio_id and a bad volume in a PlayWithFile object,
                // audio_id's reason is the one reported.
                if (auto reason = fields[index].assign(record, entry.value())) {
                    return Result<R>(Error{std::move(*reason)});
                }
                seen[index] = true;
                break;
            }
        }
        // Required fields are checked only after every present key has parsed; the first required
        // field in table order that was not seen is reported.
        for (std::size_t index = 0; index < N; ++index) {
            if (!seen[index] && fields[index].required) {
                return Result<R>(Error{"missing field `" + std::string(fields[index].name) + "`"});
            }
        }
        return Result<R>(std::move(record));
    }
    if (value.is_array()) {
        // Elements are read in order, so a bad element is reported before a
        // short array; an over-long array is refused once the fields are read.
        auto const count = value.size();
        // Elements are matched to fields by position, so an optional field that is absent must
        // still appear, for instance as null.
        for (std::size_t index = 0; index < N && index < count; ++index) {
            if (auto reason = fields[index].assign(record, value[index])) {
                return Result<R>(Error{std::move(*reason)});
            }
        }
        // A PlayWithFile array of three valid elements parses them and then fails with "invalid
        // length 3, expected struct PlayWithFile with 4 elements".
        if (count < N) {
            return Result<R>(Error{"invalid length " + std::to_string(count) + ", expected struct " +
                                   std::string(record_name) + " with " + std::to_string(N) + " elements"});
        }
        // Five elements fail with "invalid length 5, expected fewer elements in array" once the
        // first four have parsed.
        if (count > N) {
            return Result<R>(
                Error{"invalid length " + std::to_string(count) + ", expected fewer elements in array"});
        }
        return Result<R>(std::move(record));
    }
    // A string or number, for instance, ends as "invalid type: ..., expected struct PlayWithFile"
    // with the record's name.
    return refuse_type<R>(value, "struct " + std::string(record_name));
}

// Field tables: the declaration order is the array form's element order.
constexpr std::array<Field<PlayWithFile>, 4> play_with_file_fields{{
    field<&PlayWithFile::audio_path>("audio_path"),
    field<&PlayWithFile::audio_id>("audio_id"),
    field<&PlayWithFile::volume>("volume"),
    field<&PlayWithFile::refer_duration>("refer_duration"),
}};

// Reordering these entries changes which array element feeds which member.
constexpr std::array<Field<PlayWithStream>, 7> play_with_stream_fields{{
    field<&PlayWithStream::url>("url"),
    field<&PlayWithStream::cache_path>("cache_path"),
    field<&PlayWithStream::play_platform>("play_platform"),
    field<&PlayWithStream::size>("size"),
    field<&PlayWithStream::audio_id>("audio_id"),
    field<&PlayWithStream::volume>("volume"),
    field<&PlayWithStream::refer_duration>("refer_duration"),
}};

constexpr std::array<Field<WebDAVAuth>, 3> webdav_auth_fields{{
    field<&WebDAVAuth::url>("url"),
    field<&WebDAVAuth::username>("username"),
    field<&WebDAVAuth::password>("password"),
}};

constexpr std::array<Field<CreateNewWindow>, 3> create_new_window_fields{{
    field<&CreateNewWindow::url>("url"),
    field<&CreateNewWindow::label>("label"),
    field<&CreateNewWindow::title>("title"),
}};

// Each record parser passes its own name for the error texts.
template <> struct ValueParser<PlayWithFile> {
    static Result<PlayWithFile> parse(json const& value)
    {
        return parse_record(value, "PlayWithFile", play_with_file_fields);
    }
};

template <> struct ValueParser<PlayWithStream> {
    static Result<PlayWithStream> parse(json const& value)
    {
        return parse_record(value, "PlayWithStream", play_with_stream_fields);
    }
};

template <> struct ValueParser<WebDAVAuth> {
    static Result<WebDAVAuth> parse(json const& value)
    {
        return parse_record(value, "WebDAVAuth", webdav_auth_fields);
    }
};

// Declared after the WebDAVAuth parser, which its "auth" field uses.
constexpr std::array<Field<ListFileByWebDAV>, 2> list_file_fields{{
    field<&ListFileByWebDAV::path>("path"),
    field<&ListFileByWebDAV::auth>("auth"),
}};

template <> struct ValueParser<ListFileByWebDAV> {
    static Result<ListFileByWebDAV> parse(json const& value)
    {
        return parse_record(value, "ListFileByWebDAV", list_file_fields);
    }
};

template <> struct ValueParser<CreateNewWindow> {
    static Result<CreateNewWindow> parse(json const& value)
    {
        return parse_record(value, "CreateNewWindow", create_new_window_fields);
    }
};

} // namespace

// The reverse of platform_named; a value not in the table gives an empty view.
std::string_view play_platform_name(PlayPlatform platform)
{
    for (auto const& [text, value] : platform_names) {
        if (value == platform) {
            return text;
        }
    }
    return {};
}

// The template's body exists only in this file, so each type that other files parse must be
// instantiated below.
template <class T> Result<T> parse_value(nlohmann::json const& value)
{
    return ValueParser<T>::parse(value);
}

template Result<std::string> parse_value<std::string>(nlohmann::json const&);
template Result<std::optional<std::string>> parse_value<std::optional<std::string>>(nlohmann::json const&);
template Result<float> parse_value<float>(nlohmann::json const&);
template Result<std::uint64_t> parse_value<std::uint64_t>(nlohmann::json const&);
template Result<ReferDuration> parse_value<ReferDuration>(nlohmann::json const&);
template Result<std::optional<ReferDuration>>
parse_value<std::optional<ReferDuration>>(nlohmann::json const&);
template Result<PlayPlatform> parse_value<PlayPlatform>(nlohmann::json const&);
template Result<PlayWithFile> parse_value<PlayWithFile>(nlohmann::json const&);
template Result<PlayWithStream> parse_value<PlayWithStream>(nlohmann::json const&);
template Result<WebDAVAuth> parse_value<WebDAVAuth>(nlohmann::json const&);
template Result<ListFileByWebDAV> parse_value<ListFileByWebDAV>(nlohmann::json const&);
template Result<CreateNewWindow> parse_value<CreateNewWindow>(nlohmann::json const&);

// For command seek and key val this yields "invalid args `val` for command `seek`: command seek
// missing required key val".
std::string missing_argument_text(std::string_view command, std::string_view key)
{
    return invalid_argument_text(
        command, key, "command " + std::string(command) + " missing required key " + std::string(key));
}

std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

// ordered_json keeps device_list before cur_device in the text, and a missing current device is
// written as null.
nlohmann::ordered_json to_json_value(DeviceList const& devices)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["device_list"] = devices.device_list;
    out["cur_device"] = devices.cur_device ? nlohmann::ordered_json(*devices.cur_device) : nullptr;
    return out;
}

std::string to_json_text(DeviceList const& devices)
{
    // Device names come from the system; a name that is not valid UTF-8 must
    // not make the answer throw, so bad bytes are replaced.
    return json_text(to_json_value(devices));
}

} // namespace corvelin::command
