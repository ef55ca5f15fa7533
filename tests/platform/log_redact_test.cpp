// What the log facade takes out of a message before writing it.

#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <unistd.h>

namespace corvelin::log {
namespace {

struct RedactCase {
    char const* name;
    char const* message;
    char const* expected;
};

class Redact : public ::testing::TestWithParam<RedactCase> {};

TEST_P(Redact, TakesSecretsOut)
{
    EXPECT_EQ(redact(GetParam().message), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Redact,
    ::testing::Values(
        RedactCase{"PlainTextStays", "缓存未超限，不需要清理 42", "缓存未超限，不需要清理 42"},
        RedactCase{"UrlWithoutQueryStays", "GET https://api.example.com/v2/user_info done",
                   "GET https://api.example.com/v2/user_info done"},
        RedactCase{"UrlQueryGoes",
                   "fetch https://pan.example.com/rest/2.0/xpan/file?method=list&access_token=abc123 failed",
                   "fetch https://pan.example.com/rest/2.0/xpan/file?[redacted] failed"},
        RedactCase{"FragmentGoes", "open https://h.example/cb#access_token=zz&x=1",
                   "open https://h.example/cb#[redacted]"},
        RedactCase{"UserInfoGoes", "webdav http://alice:hunter2@dav.example:8080/music?depth=1",
                   "webdav http://[redacted]@dav.example:8080/music?[redacted]"},
        RedactCase{"DeepLinkQueryGoes",
                   R"(["/usr/bin/corvelin", "corvelin://authorized_aliyun_drive?code=9f8e"])",
                   R"(["/usr/bin/corvelin", "corvelin://authorized_aliyun_drive?[redacted]"])"},
        RedactCase{"BearerGoes", "Authorization header Bearer eyJhbGciOi.JIUzI1NiJ9.x-y_z",
                   "Authorization header Bearer [redacted]"},
        RedactCase{
            "JsonMembersGo",
            R"(获取用户信息失败：{"token":"t-1","refreshToken": "r\"2","tokenExpire":"2025","username":"bob"})",
            R"(获取用户信息失败：{"token":"[redacted]","refreshToken": "[redacted]","tokenExpire":"[redacted]","username":"bob"})"},
        RedactCase{"DriveAuthGoes", R"({"access_token":"a.b.c","expires_in":7200,"client_secret":"s"})",
                   R"({"access_token":"[redacted]","expires_in":7200,"client_secret":"[redacted]"})"},
        RedactCase{"PairsGo", "login failed: password=hunter2, api_key: K-77; session=abc",
                   "login failed: password=[redacted], api_key: [redacted]; session=[redacted]"},
        RedactCase{"QuotedPairGoes", "webdav password: 'with space' kept",
                   "webdav password: [redacted] kept"},
        RedactCase{"UnquotedObjectNameGoes", R"({ accessToken: "zzz", volume: 80 })",
                   R"({ accessToken: [redacted], volume: 80 })"}),
    [](auto const& info) { return std::string(info.param.name); });

struct LongCase {
    char const* name;
    std::string message;
    std::string expected;
};

class RedactLong : public ::testing::TestWithParam<LongCase> {};

// Hostile lines of some hundred thousand characters are redacted like short ones.
TEST_P(RedactLong, LongLinesAreRedactedWhole)
{
    EXPECT_EQ(redact(GetParam().message), GetParam().expected);
}

std::string repeat(std::string const& part, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += part;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, RedactLong,
    ::testing::Values(
        LongCase{"LongHost", "GET https://" + std::string(200'000, 'h') + ".example/p?token=1 x",
                 "GET https://" + std::string(200'000, 'h') + ".example/p?[redacted] x"},
        LongCase{"SchemeLikeRun", repeat("a.", 100'000), repeat("a.", 100'000)},
        LongCase{"UnclosedSecretValue", "token: \"" + std::string(200'000, 'x'),
                 "token: \"" + std::string(200'000, 'x')},
        LongCase{"UnclosedSingleQuote", "password='" + std::string(200'000, 'x'),
                 "password='" + std::string(200'000, 'x')},
        LongCase{"ManyPairs", repeat("session=abc&", 30'000), repeat("session=[redacted]&", 30'000)},
        LongCase{"LongBearer", "Bearer " + std::string(300'000, 'k'), "Bearer [redacted]"}),
    [](auto const& info) { return std::string(info.param.name); });

struct EscapeCase {
    char const* name;
    char const* message;
    char const* expected;
};

class EscapeControls : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeControls, WritesControlCharactersOut)
{
    EXPECT_EQ(escape_controls(GetParam().message), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, EscapeControls,
    ::testing::Values(
        EscapeCase{"PrintableAndUtf8Stay", "扫描完成 /音乐/a b.flac", "扫描完成 /音乐/a b.flac"},
        EscapeCase{"LineBreaksAndTab", "a\nb\r\nc\td", R"(a\nb\r\nc\td)"},
        EscapeCase{"OtherC0AndDel", "\x01\x1b[31m\x7f\x1f", R"(\x01\x1B[31m\x7F\x1F)"},
        // NEL ends a line in some viewers, CSI starts a terminal sequence.
        EscapeCase{"C1Controls",
                   "a\xC2\x80 b\xC2\x85 c\xC2\x9B"
                   "31m",
                   R"(a\u0080 b\u0085 c\u009B31m)"},
        EscapeCase{"LatinOneAfterC1Stays",
                   "\xC2\xA0"
                   "caf\xC3\xA9",
                   "\xC2\xA0"
                   "caf\xC3\xA9"},
        EscapeCase{"CjkAndEmojiStay", "歌词 🎵 🎶 テスト", "歌词 🎵 🎶 テスト"},
        // The joiners inside a family emoji are written out too: a record shows every invisible character.
        EscapeCase{"JoinersInsideAnEmoji", "👨\xE2\x80\x8D👩", R"(👨\u200D👩)"},
        // Each bidi and format control in a drive file's name; with U+202E it would show as "歌3pm.jpg".
        EscapeCase{"LeftToRightMark", "歌\xE2\x80\x8Egpj.mp3", R"(歌\u200Egpj.mp3)"},
        EscapeCase{"RightToLeftMark", "歌\xE2\x80\x8Fgpj.mp3", R"(歌\u200Fgpj.mp3)"},
        EscapeCase{"LeftToRightEmbedding", "歌\xE2\x80\xAAgpj.mp3", R"(歌\u202Agpj.mp3)"},
        EscapeCase{"RightToLeftEmbedding", "歌\xE2\x80\xABgpj.mp3", R"(歌\u202Bgpj.mp3)"},
        EscapeCase{"PopDirectionalFormatting", "歌\xE2\x80\xACgpj.mp3", R"(歌\u202Cgpj.mp3)"},
        EscapeCase{"LeftToRightOverride", "歌\xE2\x80\xADgpj.mp3", R"(歌\u202Dgpj.mp3)"},
        EscapeCase{"RightToLeftOverride", "歌\xE2\x80\xAEgpj.mp3", R"(歌\u202Egpj.mp3)"},
        EscapeCase{"LeftToRightIsolate", "歌\xE2\x81\xA6gpj.mp3", R"(歌\u2066gpj.mp3)"},
        EscapeCase{"RightToLeftIsolate", "歌\xE2\x81\xA7gpj.mp3", R"(歌\u2067gpj.mp3)"},
        EscapeCase{"FirstStrongIsolate", "歌\xE2\x81\xA8gpj.mp3", R"(歌\u2068gpj.mp3)"},
        EscapeCase{"PopDirectionalIsolate", "歌\xE2\x81\xA9gpj.mp3", R"(歌\u2069gpj.mp3)"},
        // Line and paragraph separators end a line where a reader splits there, as a forged record would.
        EscapeCase{"LineSeparator", "a.mp3\xE2\x80\xA8[error] forged", R"(a.mp3\u2028[error] forged)"},
        EscapeCase{"ParagraphSeparator", "a.mp3\xE2\x80\xA9[error] forged", R"(a.mp3\u2029[error] forged)"},
        // Invisible format characters: a name that holds them reads like another one.
        EscapeCase{"SoftHyphen", "歌\xC2\xADgpj.mp3", R"(歌\u00ADgpj.mp3)"},
        EscapeCase{"ArabicLetterMark", "歌\xD8\x9Cgpj.mp3", R"(歌\u061Cgpj.mp3)"},
        EscapeCase{"MongolianVowelSeparator", "歌\xE1\xA0\x8Egpj.mp3", R"(歌\u180Egpj.mp3)"},
        EscapeCase{"ZeroWidthSpaceAndJoiners", "歌\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8Dgpj.mp3",
                   R"(歌\u200B\u200C\u200Dgpj.mp3)"},
        EscapeCase{"WordJoinerAndInvisibleOperators",
                   "歌\xE2\x81\xA0\xE2\x81\xA1\xE2\x81\xA2\xE2\x81\xA3\xE2\x81\xA4gpj.mp3",
                   R"(歌\u2060\u2061\u2062\u2063\u2064gpj.mp3)"},
        EscapeCase{"ByteOrderMark", "\xEF\xBB\xBFgpj.mp3", R"(\uFEFFgpj.mp3)"},
        // Above U+FFFF the form has eight digits.
        EscapeCase{"TagCharacters",
                   "歌\xF3\xA0\x80\x80\xF3\xA0\x80\x81\xF3\xA0\x81\x81\xF3\xA0\x81\xBFgpj.mp3",
                   R"(歌\U000E0000\U000E0001\U000E0041\U000E007Fgpj.mp3)"},
        // Their neighbours are visible and stay: U+00AC, U+061B, U+200A, U+2027, U+205F, U+2065 (unassigned),
        // U+FEFE, U+E0080.
        EscapeCase{"NeighboursStay",
                   "\xC2\xAC \xD8\x9B \xE2\x80\x8A \xE2\x80\xA7 \xE2\x81\x9F \xE2\x81\xA5 \xEF\xBB\xBE "
                   "\xF3\xA0\x82\x80",
                   "\xC2\xAC \xD8\x9B \xE2\x80\x8A \xE2\x80\xA7 \xE2\x81\x9F \xE2\x81\xA5 \xEF\xBB\xBE "
                   "\xF3\xA0\x82\x80"},
        EscapeCase{"ControlsAtTheEnd", "a.mp3\xE2\x80\xAE", R"(a.mp3\u202E)"},
        EscapeCase{"C0AtTheEnd", "a.mp3\x1b", R"(a.mp3\x1B)"},
        // Bytes that are no character stay; what follows them is read afresh.
        EscapeCase{"LoneC1Byte", "a\x85z", "a\x85z"},
        EscapeCase{"StrayContinuationBeforeAControl",
                   "\x80\xE2\x80\xAE"
                   "z",
                   "\x80\\u202Ez"},
        EscapeCase{"TruncatedSequenceBeforeALineBreak", "a\xE2\x80\nb", "a\xE2\x80\\nb"},
        EscapeCase{"TruncatedAtTheEnd", "a\xE2\x80", "a\xE2\x80"},
        EscapeCase{"TruncatedTagAtTheEnd", "a\xF3\xA0\x81", "a\xF3\xA0\x81"},
        EscapeCase{"OverlongOverrideIsNoCharacter", "\xF0\x82\x80\xAE", "\xF0\x82\x80\xAE"},
        EscapeCase{"EncodedSurrogateIsNoCharacter", "\xED\xA0\x80", "\xED\xA0\x80"}),
    [](auto const& info) { return std::string(info.param.name); });

// A file name that holds a line break, or a line or paragraph separator, and a made-up record
// stays within its own record.
TEST(LogFile, AValueCannotForgeARecord)
{
    auto folder = std::filesystem::temp_directory_path() / ("corvelin-forge-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    auto file = folder / "Corvelin.log";
    configure({Console::StandardError, file});
    info(target::front, "跳过文件 /music/a.mp3\n[2026-01-01][00:00:00][corvelin_lib][error] forged\r\x1b[2K"
                        "\xE2\x80\xA8[2026-01-01][00:00:01][corvelin_lib][error] forged"
                        "\xE2\x80\xA9[2026-01-01][00:00:02][corvelin_lib][error] forged");
    configure({Console::StandardError, std::nullopt});

    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"(a.mp3\n[2026-01-01][00:00:00][corvelin_lib][error] forged\r\x1B[2K)"
                            R"(\u2028[2026-01-01][00:00:01][corvelin_lib][error] forged)"
                            R"(\u2029[2026-01-01][00:00:02][corvelin_lib][error] forged)"),
              std::string::npos)
        << lines[0];
    std::filesystem::remove_all(folder);
}

TEST(LogFile, RotatesAtItsSizeLimitKeepingOneOlderFile)
{
    auto folder = std::filesystem::temp_directory_path() / ("corvelin-log-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    auto file = folder / "Corvelin.log";
    configure({Console::StandardError, file});
    std::string line(1000, 'x');
    for (int i = 0; i < 120; ++i)
        info(target::host, line);
    configure({Console::StandardError, std::nullopt});

    std::size_t files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(folder)) {
        ++files;
        EXPECT_LE(entry.file_size(), 40'000u) << entry.path();
    }
    EXPECT_EQ(files, 2u) << "the current file and one rotated file";
    EXPECT_TRUE(std::filesystem::exists(folder / "Corvelin.1.log"));
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace corvelin::log
