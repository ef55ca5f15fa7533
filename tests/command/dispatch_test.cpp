// The command interface through build/corvelin-driver, without a sound server:
// names, argument errors, and the answers of commands that need no device.

#include "test_support.h"

#include <gtest/gtest.h>

#include <set>

namespace corvelin::testing {
namespace {

// Environment for the driver: the sound server is pointed at a path under the temporary home,
// "none", that the test never creates, so device commands fail. HOME and XDG_DATA_HOME also stay
// inside that directory.
std::map<std::string, std::string> without_sound(TemporaryDirectory const& home)
{
    return {{"PULSE_SERVER", "unix:" + (home.path() / "none").string()},
            {"HOME", home.path().string()},
            {"XDG_DATA_HOME", (home.path() / "data").string()}};
}

// One request sent with raw args; outcome is the answer key expected, "resolved" or "rejected".
struct ArgumentCase {
    std::string name;
    std::string command;
    std::string args; // raw JSON text, so 1500.0 stays 1500.0
    std::string outcome;
    // The answer's text, or words the rejection text must hold.
    std::vector<std::string> expected;
};

// Uses the case name in gtest output instead of dumping every field.
void PrintTo(ArgumentCase const& c, std::ostream* out)
{
    *out << c.name;
}

class DispatchTest : public ::testing::TestWithParam<ArgumentCase> {};

// Each case starts its own driver, sends one request with id 7 and inspects the single line it
// answers with.
TEST_P(DispatchTest, AnswersOrRefusesBeforeTheEngineIsTouched)
{
    auto const& c = GetParam();
    TemporaryDirectory home;
    ChildProcess driver({driver_path().string()}, without_sound(home), home.path() / "stderr.log");
    // Args are spliced in as text rather than built as Json, so literals such as 1500.0 or 1e3
    // reach the driver exactly as written.
    driver.write_line(R"({"id":7,"cmd":")" + c.command + R"(","args":)" + c.args + "}");
    // ASSERT_TRUE(line) below fails the case when read_line yields no line within the ten-second
    // wait.
    auto line = driver.read_line(10s);
    ASSERT_TRUE(line);
    auto answer = Json::parse(*line);
    // The reply must echo the request id whatever its outcome.
    EXPECT_EQ(answer["id"], 7);
    ASSERT_TRUE(answer.contains(c.outcome)) << *line;
    auto value = answer[c.outcome];
    // Resolved answers and object-valued rejections are compared as raw text. The substring after
    // the colon that follows the outcome key must begin with expected[0], so key order and compact
    // spacing count. E.g. for seek_integer the text after "resolved": must start with null.
    if (c.outcome == "resolved" || value.is_object()) {
        EXPECT_EQ(line->substr(line->find(':', line->find(c.outcome)) + 1, c.expected[0].size()),
                  c.expected[0]);
        return;
    }
    // Otherwise the rejection must be a string holding every expected fragment, each anywhere in
    // the message.
    ASSERT_TRUE(value.is_string()) << *line;
    for (auto& words : c.expected)
        EXPECT_NE(value.get<std::string>().find(words), std::string::npos) << value << " lacks " << words;
}

// Seek is accepted as 1500 but refused as 1500.0, 1500.5 or 1e3, while set_volume takes both 1 and
// 0.35. Each case name also becomes the gtest parameter name, so it must stay a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Commands, DispatchTest,
    ::testing::Values(
        ArgumentCase{"capitalised_name", "Seek", R"({"val":1})", "rejected", {"Seek", "not found"}},
        ArgumentCase{"trailing_space", "seek ", R"({"val":1})", "rejected", {"not found"}},
        ArgumentCase{"longer_name", "play_with_files", "{}", "rejected", {"not found"}},
        ArgumentCase{"status_with_extra_keys",
                     "status",
                     R"({"x":1,"val":"y"})",
                     "resolved",
                     {R"({"play_status":"ERR","msg":"未找到可用的音频设备"})"}},
        ArgumentCase{"seek_integer", "seek", R"({"val":1500})", "resolved", {"null"}},
        ArgumentCase{
            "seek_fraction", "seek", R"({"val":1500.5})", "rejected", {"`val`", "`seek`", "invalid type"}},
        ArgumentCase{"seek_whole_float", "seek", R"({"val":1500.0})", "rejected", {"`val`", "invalid type"}},
        ArgumentCase{"seek_exponent", "seek", R"({"val":1e3})", "rejected", {"`val`", "invalid type"}},
        ArgumentCase{"seek_negative", "seek", R"({"val":-1})", "rejected", {"`val`", "invalid value"}},
        ArgumentCase{"seek_missing", "seek", "{}", "rejected", {"seek", "val"}},
        ArgumentCase{"volume_integer", "set_volume", R"({"val":1})", "resolved", {"null"}},
        ArgumentCase{"volume_fraction", "set_volume", R"({"val":0.35})", "resolved", {"null"}},
        ArgumentCase{"volume_text", "set_volume", R"({"val":"0.35"})", "rejected", {"`val`", "invalid type"}},
        ArgumentCase{"download_missing_file",
                     "download",
                     R"({"size":1,"url":"http://127.0.0.1:9/x"})",
                     "rejected",
                     {"absoluteCacheFile", "download"}},
        ArgumentCase{"download_negative_size",
                     "download",
                     R"({"size":-5,"playPlatform":"NOPE"})",
                     "rejected",
                     {"`size`", "invalid value"}},
        ArgumentCase{"download_unknown_platform",
                     "download",
                     R"({"size":5,"url":"u","absoluteCacheFile":"/f","playPlatform":"WEBDAV_DRIVE"})",
                     "rejected",
                     {"`playPlatform`", "unknown variant `WEBDAV_DRIVE`"}},
        ArgumentCase{
            "download_queued",
            "download",
            R"({"size":5,"url":"http://127.0.0.1:9/x","absoluteCacheFile":"/f","playPlatform":{"BAIDU_DRIVE":null}})",
            "resolved",
            {"null"}},
        ArgumentCase{"play_without_device",
                     "play_with_file",
                     R"({"playWithFile":["/x.wav","a",1,null]})",
                     "rejected",
                     {R"({"play_status":"ERR","msg":"未找到可用的音频设备"})"}},
        ArgumentCase{"play_short_array",
                     "play_with_file",
                     R"({"playWithFile":["/x.wav","a",1]})",
                     "rejected",
                     {"`playWithFile`", "struct PlayWithFile with 4 elements"}},
        ArgumentCase{
            "stream_without_device",
            "play_with_stream",
            R"({"playWithStream":{"url":"http://127.0.0.1:9/x","cache_path":"/c","play_platform":"ALIYUN_DRIVE","size":1,"audio_id":"a","volume":1}})",
            "rejected",
            {R"({"play_status":"ERR","msg":"未找到可用的音频设备"})"}},
        ArgumentCase{"reset_without_device",
                     "reset",
                     "{}",
                     "rejected",
                     {R"({"play_status":"ERR","msg":"未找到可用的音频设备"})"}},
        ArgumentCase{"devices_without_server",
                     "dev_list",
                     "{}",
                     "resolved",
                     {R"({"device_list":[],"cur_device":null})"}},
        ArgumentCase{"arguments_not_an_object", "status", "[1]", "rejected", {"status"}},
        ArgumentCase{"webdav_list_unreachable",
                     "list_file_by_webdav",
                     R"({"listFile":{"path":"/","auth":{"url":"http://127.0.0.1:9"}}})",
                     "resolved",
                     {"[]"}},
        ArgumentCase{"webdav_ping_unreachable",
                     "ping_by_webdav",
                     R"({"auth":["http://127.0.0.1:9",null,null]})",
                     "resolved",
                     {"false"}},
        ArgumentCase{"loading_complete_headless", "loading_complete", "{}", "resolved", {"null"}}),
    [](auto const& info) { return info.param.name; });

// Sends one unparseable line followed by five set_volume calls without waiting between them; every
// call must be answered and the bad line must get its own error.
TEST(Dispatch, CallsSentTogetherAreAllAnsweredAndBadLinesGetAnError)
{
    TemporaryDirectory home;
    ChildProcess driver({driver_path().string()}, without_sound(home), home.path() / "stderr.log");
    // The invalid line goes first, so its error reply, which has a null or absent id, is mixed in
    // with the five replies.
    driver.write_line("this is not json");
    for (int id = 1; id <= 5; ++id)
        driver.write_line(R"({"id":)" + std::to_string(id) + R"(,"cmd":"set_volume","args":{"val":0.5}})");
    std::set<int> answered;
    bool saw_error = false;
    // Six reads: one error plus one answer per id, in any order, which is why ids are gathered in
    // a set.
    for (int i = 0; i < 6; ++i) {
        auto line = driver.read_line(10s);
        ASSERT_TRUE(line);
        auto answer = Json::parse(*line);
        // A null or absent id marks the reply to the unparseable line; it must be a rejection.
        if (answer["id"].is_null()) {
            saw_error = answer.contains("rejected");
            continue;
        }
        // set_volume resolves with null even without a device, as in the volume cases above.
        EXPECT_EQ(answer["resolved"], nullptr);
        answered.insert(answer["id"].get<int>());
    }
    EXPECT_TRUE(saw_error);
    EXPECT_EQ(answered, (std::set<int>{1, 2, 3, 4, 5}));
    // Once its input is closed, the driver must exit with status 0 within ten seconds.
    driver.close_input();
    EXPECT_EQ(driver.wait(10s), 0);
}

// WebDAV servers that take the connection and never answer hold their own
// calls, never the commands behind them.
TEST(Dispatch, HungWebDavServersDoNotHoldUpOtherCommands)
{
    TemporaryDirectory home;
    SilentServer server;
    ChildProcess driver({driver_path().string()}, without_sound(home), home.path() / "stderr.log");
    // Forty pings are queued ahead of two later commands; if the pings held the command queue, ids
    // 100 and 101 would wait behind them and read_line would time out.
    constexpr int pings = 40;
    for (int id = 1; id <= pings; ++id)
        driver.write_line(R"({"id":)" + std::to_string(id) +
                          R"(,"cmd":"ping_by_webdav","args":{"auth":{"url":")" + server.url() + R"("}}})");
    driver.write_line(R"({"id":100,"cmd":"status","args":{}})");
    // play_with_file is refused at once without a device, so both later ids should be answered
    // while the pings still hang.
    driver.write_line(R"({"id":101,"cmd":"play_with_file","args":{"playWithFile":["/x.wav","a",1,null]}})");
    std::set<int> answered;
    // Waits for two answers only; a ping answer arriving first counts toward the two and fails
    // EXPECT_GE.
    while (answered.size() < 2) {
        auto line = driver.read_line(10s);
        ASSERT_TRUE(line) << "a command behind the hung calls went unanswered";
        auto id = Json::parse(*line)["id"].get<int>();
        EXPECT_GE(id, 100) << "a ping to a silent server answered early: " << *line;
        answered.insert(id);
    }
}

// A request line that must be refused without ending the driver.
struct HostileLine {
    std::string name;
    std::string line;
};

void PrintTo(HostileLine const& c, std::ostream* out)
{
    *out << c.name;
}

// Builds depth opening brackets followed by as many closing ones, e.g. nested(2) is [[]]. The
// cases use 65,000 levels within one line.
std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

class HostileLineTest : public ::testing::TestWithParam<HostileLine> {};

// Each line is rejected, and the driver goes on answering the next request.
TEST_P(HostileLineTest, IsRejectedAndTheDriverLivesOn)
{
    TemporaryDirectory home;
    ChildProcess driver({driver_path().string()}, without_sound(home), home.path() / "stderr.log");
    // The status request after the bad line shows the driver still reads and answers; its reply
    // must come second and carry id 2.
    driver.write_line(GetParam().line);
    driver.write_line(R"({"id":2,"cmd":"status","args":{}})");
    auto first = driver.read_line(10s);
    ASSERT_TRUE(first) << "the driver died";
    EXPECT_TRUE(Json::parse(*first).contains("rejected")) << *first;
    auto second = driver.read_line(10s);
    ASSERT_TRUE(second) << "the driver died";
    EXPECT_EQ(Json::parse(*second)["id"], 2);
    // After both replies, closing input must still give a zero exit within ten seconds.
    driver.close_input();
    EXPECT_EQ(driver.wait(10s), 0);
}

// Covers a cmd of the wrong JSON type or absent, deeply nested args or id, and a top-level array
// instead of an object.
INSTANTIATE_TEST_SUITE_P(Lines, HostileLineTest,
                         ::testing::Values(HostileLine{"cmd_number", R"({"id":1,"cmd":1,"args":{}})"},
                                           HostileLine{"cmd_null", R"({"id":1,"cmd":null,"args":{}})"},
                                           HostileLine{"cmd_array", R"({"id":1,"cmd":["status"],"args":{}})"},
                                           HostileLine{"cmd_missing", R"({"id":1,"args":{}})"},
                                           HostileLine{"args_nested_deep",
                                                       R"({"id":1,"cmd":"status","args":)" + nested(65'000) +
                                                           "}"},
                                           HostileLine{"id_nested_deep", R"({"id":)" + nested(65'000) +
                                                                             R"(,"cmd":"status","args":{}})"},
                                           HostileLine{"not_an_object", "[1,2,3]"}),
                         [](auto const& info) { return info.param.name; });

} // namespace
} // namespace corvelin::testing
