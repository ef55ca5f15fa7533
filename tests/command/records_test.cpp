// Accepting the page's JSON into the command records, and writing answers.
// Every case is parsed from raw text, as the framework hands it over, so the
// integer/float distinction of the literal is what the parser sees.

#include "command/records.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <variant>

namespace corvelin::command {

// Readable failure output for the records (gtest cannot print 128-bit values).
std::string duration_text(std::optional<ReferDuration> const& duration)
{
    // An empty optional prints as "none", so an absent duration cannot be mistaken for zero.
    if (!duration) {
        return "none";
    }
    // Builds the decimal text by taking the last digit with % 10 and prepending it, which works
    // for any unsigned width. E.g. 215 gives "5", "15", then "215". The do-while makes 0 print as
    // "0" rather than as an empty string.
    std::string digits;
    auto value = *duration;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

// These PrintTo overloads sit in the records' namespace so gtest finds them by argument-dependent
// lookup and shows fields in failure messages.
void PrintTo(PlayWithFile const& r, std::ostream* os)
{
    *os << "{" << r.audio_path << ", " << r.audio_id << ", " << r.volume << ", "
        << duration_text(r.refer_duration) << "}";
}

void PrintTo(PlayWithStream const& r, std::ostream* os)
{
    *os << "{" << r.url << ", " << r.cache_path << ", " << play_platform_name(r.play_platform) << ", "
        << r.size << ", " << r.audio_id << ", " << r.volume << ", " << duration_text(r.refer_duration) << "}";
}

void PrintTo(WebDAVAuth const& r, std::ostream* os)
{
    *os << "{" << r.url << ", " << r.username.value_or("<none>") << ", " << r.password.value_or("<none>")
        << "}";
}

void PrintTo(ListFileByWebDAV const& r, std::ostream* os)
{
    *os << "{" << r.path << ", ";
    // The nested auth reuses the WebDAVAuth printer.
    PrintTo(r.auth, os);
    *os << "}";
}

void PrintTo(CreateNewWindow const& r, std::ostream* os)
{
    *os << "{" << r.url << ", " << r.label << ", " << r.title << "}";
}

namespace {

using nlohmann::json;

// One row: the raw JSON text and either the record it must give or the exact
// reason it must be refused with.
template <class T> struct Case {
    // Shown in gtest output and used as the parameter name.
    std::string name;
    std::string text;
    // Holds T when the text must parse to exactly that record, or a string when parsing must fail
    // with exactly that message.
    std::variant<T, std::string> expected;
};

template <class T> void PrintTo(Case<T> const& c, std::ostream* os)
{
    *os << c.name << ": " << c.text;
}

template <class T> void check(Case<T> const& c)
{
    // The text is parsed by nlohmann first, so the literal's integer or float kind is fixed before
    // parse_value<T> sees it.
    auto const parsed = parse_value<T>(json::parse(c.text));
    if (auto const* reason = std::get_if<std::string>(&c.expected)) {
        // When an expected refusal was accepted, the parsed record is printed to show what came
        // through.
        ASSERT_FALSE(parsed.ok()) << "accepted " << testing::PrintToString(parsed.value());
        // The whole message must match, not just a fragment.
        EXPECT_EQ(parsed.error().message, *reason);
    } else {
        ASSERT_TRUE(parsed.ok()) << parsed.error().message;
        // Acceptance is checked with the record's equality, so every field counts, including
        // refer_duration being absent versus present.
        EXPECT_EQ(parsed.value(), std::get<T>(c.expected));
    }
}

// Supplies each case's name as the gtest parameter name.
template <class T> std::string case_name(testing::TestParamInfo<Case<T>> const& info)
{
    return info.param.name;
}

// The largest integer a JSON literal keeps as an integer here; one more is read by nlohmann as a
// double, as DurationPastU64 shows.
constexpr ReferDuration u64_max = std::numeric_limits<std::uint64_t>::max();

// ---- PlayWithFile ----

using FileCase = Case<PlayWithFile>;
// Each record type gets its own fixture because TestWithParam takes a single parameter type.
class PlayWithFileParsing : public testing::TestWithParam<FileCase> {};
TEST_P(PlayWithFileParsing, AcceptsOrRefuses)
{
    check(GetParam());
}

// Baseline record that most PlayWithFile cases must reproduce; the space in its path shows text is
// kept as given.
PlayWithFile const song{"/music/a b.mp3", "local:0f", 0.5f, std::nullopt};

// Copies song and sets only refer_duration, so duration cases differ from the baseline in one
// field.
PlayWithFile with_duration(ReferDuration seconds)
{
    auto record = song;
    record.refer_duration = seconds;
    return record;
}

// Durations accept only non-negative integer literals up to u64 max. One past it, a fraction, or
// the whole value 2.15e2 are refused as floating point, while volume takes 1 as 1.0. Unknown keys
// are ignored but key case must match. A wrong type is reported before a missing field. The array
// form needs exactly four elements, with null for no duration.
INSTANTIATE_TEST_SUITE_P(
    Records, PlayWithFileParsing,
    testing::Values(
        FileCase{"WithoutOptionalField",
                 R"({"audio_path":"/music/a b.mp3","audio_id":"local:0f","volume":0.5})", song},
        FileCase{
            "OptionalFieldNull",
            R"({"audio_path":"/music/a b.mp3","audio_id":"local:0f","volume":0.5,"refer_duration":null})",
            song},
        FileCase{"Duration",
                 R"({"audio_path":"/music/a b.mp3","audio_id":"local:0f","volume":0.5,"refer_duration":215})",
                 with_duration(215)},
        FileCase{"DurationLargestJsonInteger",
                 R"({"audio_path":"/music/a b.mp3","audio_id":"local:0f","volume":0.5,)"
                 R"("refer_duration":18446744073709551615})",
                 with_duration(u64_max)},
        FileCase{"DurationPastU64",
                 R"({"audio_path":"/music/a b.mp3","audio_id":"local:0f","volume":0.5,)"
                 R"("refer_duration":18446744073709551616})",
                 "invalid type: floating point `1.8446744073709552e+19`, expected u128"},
        FileCase{
            "DurationWithFraction",
            R"({"audio_path":"/music/a b.mp3","audio_id":"local:0f","volume":0.5,"refer_duration":215.5})",
            "invalid type: floating point `215.5`, expected u128"},
        FileCase{
            "DurationWholeButWrittenAsFloat",
            R"({"audio_path":"/music/a b.mp3","audio_id":"local:0f","volume":0.5,"refer_duration":2.15e2})",
            "invalid type: floating point `215.0`, expected u128"},
        FileCase{"DurationNegative",
                 R"({"audio_path":"/music/a b.mp3","audio_id":"local:0f","volume":0.5,"refer_duration":-1})",
                 "invalid value: integer `-1`, expected u128"},
        FileCase{"VolumeIntegerIsFloat",
                 R"({"audio_path":"/music/a b.mp3","audio_id":"local:0f","volume":1})",
                 PlayWithFile{"/music/a b.mp3", "local:0f", 1.0f, std::nullopt}},
        FileCase{"VolumeString", R"({"audio_path":"/music/a b.mp3","audio_id":"local:0f","volume":"0.5"})",
                 R"(invalid type: string "0.5", expected f32)"},
        FileCase{"UnknownKeysIgnored",
                 R"({"AUDIO_ID":7,"audio_path":"/music/a b.mp3","extra":{"x":[1]},"audio_id":"local:0f",)"
                 R"("volume":0.5})",
                 song},
        FileCase{"TextKeptUnchanged", R"({"audio_path":" /音乐/歌 曲.flac ","audio_id":"","volume":7})",
                 PlayWithFile{" /音乐/歌 曲.flac ", "", 7.0f, std::nullopt}},
        FileCase{"KeyCaseMatters", R"({"Audio_Path":"/a","audio_id":"local:0f","volume":0.5})",
                 "missing field `audio_path`"},
        FileCase{"MissingRequiredField", R"({"audio_path":"/a","volume":0.5})", "missing field `audio_id`"},
        FileCase{"WrongFieldTypeBeforeMissingField", R"({"audio_path":5})",
                 "invalid type: integer `5`, expected a string"},
        FileCase{"ArrayForm", R"(["/music/a b.mp3","local:0f",0.5,null])", song},
        FileCase{"ArrayTooShort", R"(["/music/a b.mp3","local:0f",0.5])",
                 "invalid length 3, expected struct PlayWithFile with 4 elements"},
        FileCase{"ArrayTooLong", R"(["/music/a b.mp3","local:0f",0.5,null,1])",
                 "invalid length 5, expected fewer elements in array"},
        FileCase{"ArrayElementOfWrongType", R"([1,"local:0f",0.5,null])",
                 "invalid type: integer `1`, expected a string"},
        FileCase{"StringInsteadOfRecord", R"("/music/a.mp3")",
                 R"(invalid type: string "/music/a.mp3", expected struct PlayWithFile)"},
        FileCase{"NullInsteadOfRecord", "null", "invalid type: null, expected struct PlayWithFile"}),
    case_name<PlayWithFile>);

// ---- PlayWithStream ----

using StreamCase = Case<PlayWithStream>;
class PlayWithStreamParsing : public testing::TestWithParam<StreamCase> {};
TEST_P(PlayWithStreamParsing, AcceptsOrRefuses)
{
    check(GetParam());
}

// Expected stream record, varying only by platform; its other fields match what
// stream_with_platform and stream_with_size write.
PlayWithStream stream(PlayPlatform platform)
{
    return {"https://d/x", "/c/a.mp3", platform, 4096, "u1:ff", 0.25f, std::nullopt};
}

// The platform is spliced in as raw JSON text, so callers pass quoted strings, numbers or objects.
std::string stream_with_platform(std::string const& platform)
{
    return R"({"url":"https://d/x","cache_path":"/c/a.mp3","play_platform":)" + platform +
           R"(,"size":4096,"audio_id":"u1:ff","volume":0.25})";
}

// Same object with a raw size literal and the platform fixed to ALIYUN_DRIVE.
std::string stream_with_size(std::string const& size)
{
    return R"({"url":"https://d/x","cache_path":"/c/a.mp3","play_platform":"ALIYUN_DRIVE","size":)" + size +
           R"(,"audio_id":"u1:ff","volume":0.25})";
}

// Shared tail of the unknown-variant messages, naming the two accepted platforms.
std::string const unknown_platform_tail = "expected `ALIYUN_DRIVE` or `BAIDU_DRIVE`";

// Platform accepts the variant name as a string or as a one-key object whose value is null. An
// empty or two-key object, a non-null value, a number, or a name in other case is refused. Size
// must be an integer literal, 0 included. A missing field is reported in declaration order, so
// cache_path is named before size. The array form needs all seven elements, the null one included.
INSTANTIATE_TEST_SUITE_P(
    Records, PlayWithStreamParsing,
    testing::Values(
        StreamCase{"Aliyun", stream_with_platform(R"("ALIYUN_DRIVE")"), stream(PlayPlatform::AliyunDrive)},
        StreamCase{"Baidu", stream_with_platform(R"("BAIDU_DRIVE")"), stream(PlayPlatform::BaiduDrive)},
        StreamCase{"PlatformAsOneKeyObject", stream_with_platform(R"({"BAIDU_DRIVE":null})"),
                   stream(PlayPlatform::BaiduDrive)},
        StreamCase{"PlatformNotADrive", stream_with_platform(R"("WEBDAV_DRIVE")"),
                   "unknown variant `WEBDAV_DRIVE`, " + unknown_platform_tail},
        StreamCase{"PlatformLowerCase", stream_with_platform(R"("aliyun_drive")"),
                   "unknown variant `aliyun_drive`, " + unknown_platform_tail},
        StreamCase{"PlatformNumber", stream_with_platform("0"),
                   "invalid type: integer `0`, expected string or map"},
        StreamCase{"PlatformEmptyObject", stream_with_platform("{}"),
                   "invalid value: map, expected map with a single key"},
        StreamCase{"PlatformObjectWithTwoKeys",
                   stream_with_platform(R"({"ALIYUN_DRIVE":null,"BAIDU_DRIVE":null})"),
                   "invalid value: map, expected map with a single key"},
        StreamCase{"PlatformObjectWithUnknownKey", stream_with_platform(R"({"OOF_DRIVE":null})"),
                   "unknown variant `OOF_DRIVE`, " + unknown_platform_tail},
        StreamCase{"PlatformObjectWithValue", stream_with_platform(R"({"ALIYUN_DRIVE":1})"),
                   "invalid type: integer `1`, expected unit variant"},
        StreamCase{"SizeWholeFloat", stream_with_size("4096.0"),
                   "invalid type: floating point `4096.0`, expected u64"},
        StreamCase{"SizeExponent", stream_with_size("1e3"),
                   "invalid type: floating point `1000.0`, expected u64"},
        StreamCase{"SizeNegative", stream_with_size("-5"), "invalid value: integer `-5`, expected u64"},
        StreamCase{"SizeZeroIsLeftToTheEngine", stream_with_size("0"),
                   PlayWithStream{"https://d/x", "/c/a.mp3", PlayPlatform::AliyunDrive, 0, "u1:ff", 0.25f,
                                  std::nullopt}},
        StreamCase{"FirstMissingInDeclarationOrder",
                   R"({"url":"https://d/x","play_platform":"ALIYUN_DRIVE","audio_id":"u1:ff","volume":0.25})",
                   "missing field `cache_path`"},
        StreamCase{"ArrayForm", R"(["https://d/x","/c/a.mp3","ALIYUN_DRIVE",4096,"u1:ff",0.25,null])",
                   stream(PlayPlatform::AliyunDrive)},
        StreamCase{"ArrayWithoutOptionalElement",
                   R"(["https://d/x","/c/a.mp3","ALIYUN_DRIVE",4096,"u1:ff",0.25])",
                   "invalid length 6, expected struct PlayWithStream with 7 elements"},
        StreamCase{"NumberInsteadOfRecord", "3",
                   "invalid type: integer `3`, expected struct PlayWithStream"}),
    case_name<PlayWithStream>);

// ---- WebDAVAuth ----

using AuthCase = Case<WebDAVAuth>;
class WebDAVAuthParsing : public testing::TestWithParam<AuthCase> {};
TEST_P(WebDAVAuthParsing, AcceptsOrRefuses)
{
    check(GetParam());
}

// WebDAVAuth without credentials; omitted and null credentials both parse to it, while an empty
// user name stays "".
WebDAVAuth const anonymous{"http://127.0.0.1:8080/dav", std::nullopt, std::nullopt};

// The array form needs all three elements, and a scalar where a record is expected names the
// struct in the refusal.
INSTANTIATE_TEST_SUITE_P(
    Records, WebDAVAuthParsing,
    testing::Values(AuthCase{"OnlyUrl", R"({"url":"http://127.0.0.1:8080/dav"})", anonymous},
                    AuthCase{"NullCredentials",
                             R"({"url":"http://127.0.0.1:8080/dav","username":null,"password":null})",
                             anonymous},
                    AuthCase{"EmptyUserNameKept",
                             R"({"url":"http://127.0.0.1:8080/dav","username":"","password":"pw"})",
                             WebDAVAuth{"http://127.0.0.1:8080/dav", "", "pw"}},
                    AuthCase{"UserNameNumber", R"({"url":"http://h","username":7})",
                             "invalid type: integer `7`, expected a string"},
                    AuthCase{"MissingUrl", R"({"username":"u","password":"p"})", "missing field `url`"},
                    AuthCase{"ArrayForm", R"(["http://127.0.0.1:8080/dav","u","p"])",
                             WebDAVAuth{"http://127.0.0.1:8080/dav", "u", "p"}},
                    AuthCase{"ArrayTooShort", R"(["http://127.0.0.1:8080/dav","u"])",
                             "invalid length 2, expected struct WebDAVAuth with 3 elements"},
                    AuthCase{"BooleanInsteadOfRecord", "true",
                             "invalid type: boolean `true`, expected struct WebDAVAuth"}),
    case_name<WebDAVAuth>);

// ---- ListFileByWebDAV ----

using ListCase = Case<ListFileByWebDAV>;
class ListFileByWebDAVParsing : public testing::TestWithParam<ListCase> {};
TEST_P(ListFileByWebDAVParsing, AcceptsOrRefuses)
{
    check(GetParam());
}

// The nested auth may be in object or array form, whatever form the outer record uses. A failure
// inside it gives the nested message alone, e.g. missing field `url`.
INSTANTIATE_TEST_SUITE_P(
    Records, ListFileByWebDAVParsing,
    testing::Values(
        ListCase{"NestedObject", R"({"path":"/音乐/","auth":{"url":"http://127.0.0.1:8080/dav"}})",
                 ListFileByWebDAV{"/音乐/", anonymous}},
        ListCase{"NestedArrayInsideObject", R"({"path":"/","auth":["http://127.0.0.1:8080/dav",null,null]})",
                 ListFileByWebDAV{"/", anonymous}},
        ListCase{"ArrayForm",
                 R"(["/a b/",{"url":"http://127.0.0.1:8080/dav","username":"u","password":"p"}])",
                 ListFileByWebDAV{"/a b/", WebDAVAuth{"http://127.0.0.1:8080/dav", "u", "p"}}},
        ListCase{"NestedRecordIncomplete", R"({"path":"/","auth":{"username":"u"}})", "missing field `url`"},
        ListCase{"NestedRecordWrongType", R"({"path":"/","auth":"http://h"})",
                 R"(invalid type: string "http://h", expected struct WebDAVAuth)"},
        ListCase{"MissingAuth", R"({"path":"/"})", "missing field `auth`"},
        ListCase{"ArrayTooShort", R"(["/"])",
                 "invalid length 1, expected struct ListFileByWebDAV with 2 elements"}),
    case_name<ListFileByWebDAV>);

// ---- CreateNewWindow ----

using WindowCase = Case<CreateNewWindow>;
class CreateNewWindowParsing : public testing::TestWithParam<WindowCase> {};
TEST_P(CreateNewWindowParsing, AcceptsOrRefuses)
{
    check(GetParam());
}

// A sequence in the url slot is refused as not a string, so array elements are not unwrapped.
INSTANTIATE_TEST_SUITE_P(
    Records, CreateNewWindowParsing,
    testing::Values(
        WindowCase{"Object", R"({"url":"/about","label":"about","title":"关于"})",
                   CreateNewWindow{"/about", "about", "关于"}},
        WindowCase{"ArrayForm", R"(["/about","about","关于"])", CreateNewWindow{"/about", "about", "关于"}},
        WindowCase{"MissingTitle", R"({"url":"/about","label":"about"})", "missing field `title`"},
        WindowCase{"ArrayTooShort", R"(["/about","about"])",
                   "invalid length 2, expected struct CreateNewWindow with 3 elements"},
        WindowCase{"ObjectIsNotArray", R"([["/about"],"about","t"])",
                   "invalid type: sequence, expected a string"}),
    case_name<CreateNewWindow>);

// ---- Top-level arguments ----

enum class ArgumentType { F32, U64, Text, Platform, File, List };

// One take_argument call: type picks the C++ type read from key in arguments for command;
// rejection is the exact message expected.
struct ArgumentCase {
    std::string name;
    ArgumentType type;
    std::string command;
    std::string key;
    std::string arguments;
    std::string rejection;
};

void PrintTo(ArgumentCase const& c, std::ostream* os)
{
    *os << c.command << " " << c.arguments;
}

// Returns the refusal message, or nullopt when the value was accepted.
template <class T> std::optional<std::string> rejection_of(ArgumentCase const& c)
{
    // Arguments are parsed as whole documents, so null or {} can stand in for the top-level
    // arguments.
    auto parsed = take_argument<T>(json::parse(c.arguments), c.command, c.key);
    if (parsed) {
        return std::nullopt;
    }
    return parsed.error().message;
}

// Maps the enum to the matching template instantiation of rejection_of.
std::optional<std::string> rejection_of_case(ArgumentCase const& c)
{
    switch (c.type) {
    case ArgumentType::F32:
        return rejection_of<float>(c);
    case ArgumentType::U64:
        return rejection_of<std::uint64_t>(c);
    case ArgumentType::Text:
        return rejection_of<std::string>(c);
    case ArgumentType::Platform:
        return rejection_of<PlayPlatform>(c);
    case ArgumentType::File:
        return rejection_of<PlayWithFile>(c);
    case ArgumentType::List:
        return rejection_of<ListFileByWebDAV>(c);
    }
    // Reached only for a value outside the listed enumerators.
    return std::nullopt;
}

class ArgumentRejection : public testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentRejection, NamesKeyAndCommandAndEndsWithTheReason)
{
    auto const rejection = rejection_of_case(GetParam());
    // Every row must be refused, so an accepted value fails here.
    ASSERT_TRUE(rejection.has_value()) << "accepted";
    EXPECT_EQ(*rejection, GetParam().rejection);
}

// Every message is a prefix naming the key and command, then the underlying reason. E.g. seek with
// {"val":1500.5} gives "invalid args `val` for command `seek`: " followed by the floating-point
// reason. A missing key, a key in other case and null arguments all give the same
// missing-required-key reason.
INSTANTIATE_TEST_SUITE_P(
    Commands, ArgumentRejection,
    testing::Values(
        ArgumentCase{
            "SeekFraction", ArgumentType::U64, "seek", "val", R"({"val":1500.5})",
            "invalid args `val` for command `seek`: invalid type: floating point `1500.5`, expected u64"},
        ArgumentCase{
            "SeekWholeFloat", ArgumentType::U64, "seek", "val", R"({"val":1500.0})",
            "invalid args `val` for command `seek`: invalid type: floating point `1500.0`, expected u64"},
        ArgumentCase{"SeekNegative", ArgumentType::U64, "seek", "val", R"({"val":-1})",
                     "invalid args `val` for command `seek`: invalid value: integer `-1`, expected u64"},
        ArgumentCase{"SeekPastU64", ArgumentType::U64, "seek", "val", R"({"val":18446744073709551616})",
                     "invalid args `val` for command `seek`: invalid type: floating point "
                     "`1.8446744073709552e+19`, expected u64"},
        ArgumentCase{"SeekMissing", ArgumentType::U64, "seek", "val", R"({})",
                     "invalid args `val` for command `seek`: command seek missing required key val"},
        ArgumentCase{"KeyCaseMatters", ArgumentType::U64, "seek", "val", R"({"Val":1})",
                     "invalid args `val` for command `seek`: command seek missing required key val"},
        ArgumentCase{"ArgumentsNotAnObject", ArgumentType::U64, "seek", "val", R"(null)",
                     "invalid args `val` for command `seek`: command seek missing required key val"},
        ArgumentCase{
            "VolumeString", ArgumentType::F32, "set_volume", "val", R"({"val":"0.35"})",
            R"(invalid args `val` for command `set_volume`: invalid type: string "0.35", expected f32)"},
        ArgumentCase{
            "DeviceNotText", ArgumentType::Text, "change_dev", "dev", R"({"dev":["a"]})",
            "invalid args `dev` for command `change_dev`: invalid type: sequence, expected a string"},
        ArgumentCase{
            "DownloadMissingCacheFile", ArgumentType::Text, "download", "absoluteCacheFile",
            R"({"size":1,"url":"https://d/x","playPlatform":"ALIYUN_DRIVE"})",
            "invalid args `absoluteCacheFile` for command `download`: command download missing required "
            "key absoluteCacheFile"},
        ArgumentCase{
            "DownloadPlatform", ArgumentType::Platform, "download", "playPlatform",
            R"({"playPlatform":"WEBDAV_DRIVE"})",
            "invalid args `playPlatform` for command `download`: unknown variant `WEBDAV_DRIVE`, expected "
            "`ALIYUN_DRIVE` or `BAIDU_DRIVE`"},
        ArgumentCase{"PlayWithFileMissingField", ArgumentType::File, "play_with_file", "playWithFile",
                     R"({"playWithFile":{"audio_path":"/a","volume":1}})",
                     "invalid args `playWithFile` for command `play_with_file`: missing field `audio_id`"},
        ArgumentCase{
            "ListShortArray", ArgumentType::List, "list_file_by_webdav", "listFile", R"({"listFile":["/"]})",
            "invalid args `listFile` for command `list_file_by_webdav`: invalid length 1, expected struct "
            "ListFileByWebDAV with 2 elements"}),
    [](testing::TestParamInfo<ArgumentCase> const& info) { return info.param.name; });

// Checks the accepting side of take_argument for u64, f32 and platform values.
TEST(ArgumentAcceptance, ScalarsTakeTheirValueAndIgnoreOtherKeys)
{
    // The unrelated "other" key does not disturb reading val.
    auto const seek = take_argument<std::uint64_t>(json::parse(R"({"val":1500,"other":"x"})"), "seek", "val");
    ASSERT_TRUE(seek.ok()) << seek.error().message;
    EXPECT_EQ(seek.value(), 1500u);

    // u64 max as a literal stays an integer and is accepted, unlike one past it in SeekPastU64.
    auto const max =
        take_argument<std::uint64_t>(json::parse(R"({"size":18446744073709551615})"), "download", "size");
    ASSERT_TRUE(max.ok()) << max.error().message;
    EXPECT_EQ(max.value(), std::numeric_limits<std::uint64_t>::max());

    // 1e300 lies beyond float range and comes out as infinity rather than as a refusal.
    for (auto const& [text, expected] :
         {std::pair{R"({"val":1})", 1.0f}, std::pair{R"({"val":0.35})", 0.35f},
          std::pair{R"({"val":1e300})", std::numeric_limits<float>::infinity()}}) {
        auto const volume = take_argument<float>(json::parse(text), "set_volume", "val");
        ASSERT_TRUE(volume.ok()) << text << ": " << volume.error().message;
        EXPECT_EQ(volume.value(), expected) << text;
    }

    // Platform read as a scalar argument accepts the plain string form.
    auto const platform = take_argument<PlayPlatform>(json::parse(R"({"playPlatform":"BAIDU_DRIVE"})"),
                                                      "download", "playPlatform");
    ASSERT_TRUE(platform.ok()) << platform.error().message;
    EXPECT_EQ(platform.value(), PlayPlatform::BaiduDrive);
}

// ---- Answers ----

struct DeviceListCase {
    std::string name;
    // Input to to_json_text; text is the exact serialised form expected.
    DeviceList devices;
    std::string text;
};

void PrintTo(DeviceListCase const& c, std::ostream* os)
{
    *os << c.name;
}

class DeviceListWriting : public testing::TestWithParam<DeviceListCase> {};

// Compares exact text, which fixes key order (device_list then cur_device), no spaces, and null
// when there is no current device.
TEST_P(DeviceListWriting, CompactWithKeysInOrderAndNull)
{
    EXPECT_EQ(to_json_text(GetParam().devices), GetParam().text);
}

// Duplicate names are kept and quotes escaped. An invalid byte is replaced by the UTF-8
// replacement character, EF BF BD, in both the list and cur_device.
INSTANTIATE_TEST_SUITE_P(
    Answers, DeviceListWriting,
    testing::Values(
        DeviceListCase{"Current", DeviceList{{"Speakers", "HDMI"}, "HDMI"},
                       R"({"device_list":["Speakers","HDMI"],"cur_device":"HDMI"})"},
        DeviceListCase{"NoneOpen", DeviceList{{}, std::nullopt}, R"({"device_list":[],"cur_device":null})"},
        DeviceListCase{"DuplicateAndEscapedNames",
                       DeviceList{{"扬声器 \"USB\"", "扬声器 \"USB\""}, std::nullopt},
                       R"({"device_list":["扬声器 \"USB\"","扬声器 \"USB\""],"cur_device":null})"},
        DeviceListCase{"InvalidUtf8Replaced", DeviceList{{"bad\xff"}, "bad\xff"},
                       "{\"device_list\":[\"bad\xEF\xBF\xBD\"],\"cur_device\":\"bad\xEF\xBF\xBD\"}"}),
    [](testing::TestParamInfo<DeviceListCase> const& info) { return info.param.name; });

} // namespace
} // namespace corvelin::command
