/*
 * Checks the text the player's types write: status results, progress, metadata and buffer-fraction
 * payloads as JSON or plain text, the debug form of events used in log lines, and the wire name of
 * each status.
 */
#include "player/play_types.h"

#include <gtest/gtest.h>

namespace corvelin::player {
namespace {

TEST(PlayTypes, PayloadsAreWrittenAsTheFrontEndReadsThem)
{
    struct Case {
        std::string written;
        std::string expected;
    };
    // UINT64_MAX times 1000 is 18446744073709551615000, which no 64-bit integer holds, so the
    // metadata payload must write a 128-bit duration with all its digits.
    u128 beyond_64_bits = static_cast<u128>(UINT64_MAX) * 1000;
    // The fraction cases expect the shortest text that reads back as the same float: 1/100 gives
    // 0.01 and 1.0 gives 1, while 1/3 needs eight digits, 0.33333334. Quotes inside a message come
    // out escaped.
    std::vector<Case> cases = {
        {PlayResult{PlayStatus::Pause, ""}.to_json(), R"({"play_status":"PAUSE","msg":""})"},
        {PlayResult{PlayStatus::Err, "未找到可用的音频设备"}.to_json(),
         R"({"play_status":"ERR","msg":"未找到可用的音频设备"})"},
        {PlayResult{PlayStatus::Playing, "say \"hi\""}.to_json(),
         R"({"play_status":"PLAYING","msg":"say \"hi\""})"},
        {progress_payload(std::nullopt, 1500), R"({"total_duration":null,"current_duration":1500})"},
        {progress_payload(3660000, 0), R"({"total_duration":3660000,"current_duration":0})"},
        {metadata_payload(3660000), R"({"total_duration":3660000})"},
        {metadata_payload(beyond_64_bits), R"({"total_duration":18446744073709551615000})"},
        {fraction_payload(0.0f), "0"},
        {fraction_payload(1.0f / 100.0f), "0.01"},
        {fraction_payload(33.0f / 100.0f), "0.33"},
        {fraction_payload(1.0f), "1"},
        {fraction_payload(1.0f / 3.0f), "0.33333334"},
        {text_payload("onstart"), R"("onstart")"},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.written, c.expected);
}

TEST(PlayTypes, EventsShowTheirFieldsInLogLines)
{
    // An optional duration is written as Some(n) when present and None when absent.
    EXPECT_EQ((PlayEvent{PlayStatus::Playing, 215000}.debug_form()),
              "PlayEvent { play_status: PLAYING, total_duration: Some(215000) }");
    EXPECT_EQ((PlayEvent{PlayStatus::Destory, std::nullopt}.debug_form()),
              "PlayEvent { play_status: DESTORY, total_duration: None }");
}

TEST(PlayTypes, StatusNamesKeepTheirWireSpelling)
{
    std::vector<std::pair<PlayStatus, std::string>> names = {
        {PlayStatus::Pending, "PENDING"}, {PlayStatus::Playing, "PLAYING"}, {PlayStatus::Pause, "PAUSE"},
        {PlayStatus::Stop, "STOP"},       {PlayStatus::Err, "ERR"},         {PlayStatus::Destory, "DESTORY"},
    };
    for (auto& [status, name] : names)
        EXPECT_EQ(to_string(status), name);
}

} // namespace
} // namespace corvelin::player
