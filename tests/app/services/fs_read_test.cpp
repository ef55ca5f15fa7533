// Whole-file reads through the budget of answers held at once: a large answer is counted as the
// text it really holds, escapes included.

#include "app/services/fs_read.h"

#include "test_support.h"
#include "util/base64.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <future>

namespace corvelin::app {
namespace {

using corvelin::testing::TemporaryDirectory;
using nlohmann::json;

struct ReadCase {
    char const* name;
    FileContent content;
    std::string unit;          // repeated to a file of 2 MiB
    std::string answered_unit; // what the page gets for it, as text
};

void PrintTo(ReadCase const& c, std::ostream* out)
{
    *out << c.name;
}

class WholeFileReads : public ::testing::TestWithParam<ReadCase> {};

// Right after the answer is handed on, the budget holds exactly its text's length.
TEST_P(WholeFileReads, HoldTheirAnswersWholeLengthUntilThePageHasIt)
{
    auto const& c = GetParam();
    TemporaryDirectory folder;
    auto const path = folder.path() / "file";
    std::string bytes;
    while (bytes.size() < (std::size_t{2} << 20))
        bytes += c.unit;
    std::ofstream(path, std::ios::binary) << bytes;

    auto budget = util::MemoryBudget::create(std::size_t{1} << 30);
    std::promise<std::pair<command::Outcome, std::string>> delivered;
    std::promise<std::size_t> held;
    auto answer = CommandAnswer::create([&](command::Outcome outcome, std::string text) {
        delivered.set_value({outcome, std::move(text)});
    });
    answer_whole_file_read(budget, "read", path, c.content, answer,
                           [&](util::MemoryBudget::Grant) { held.set_value(budget->held()); });
    auto got = delivered.get_future();
    auto counted = held.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(counted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto const [outcome, text] = got.get();
    ASSERT_EQ(outcome, command::Outcome::Resolved);
    EXPECT_EQ(counted.get(), text.size());

    std::string expected;
    for (std::size_t n = 0; n < bytes.size() / c.unit.size(); ++n)
        expected += c.answered_unit;
    auto const value = json::parse(text).get<std::string>();
    if (c.content == FileContent::Bytes) {
        EXPECT_EQ(value, util::to_base64(bytes));
    } else {
        EXPECT_EQ(value, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WholeFileReads,
    ::testing::Values(
        // Each of these is written as six bytes ("\u0001"): the answer is six times the file.
        ReadCase{"ControlCharacters", FileContent::Text, "\x01", "\x01"},
        // Each becomes U+FFFD, three bytes.
        ReadCase{"NotUtf8", FileContent::Text, "\xff", "\xef\xbf\xbd"},
        ReadCase{"LinesOfUtf8", FileContent::Text, "[00:01.00]\xe4\xbd\xa0\xe5\xa5\xbd \"x\"\n",
                 "[00:01.00]\xe4\xbd\xa0\xe5\xa5\xbd \"x\"\n"},
        ReadCase{"Bytes", FileContent::Bytes, std::string("\0\xff\x01", 3), ""}),
    [](auto const& info) { return std::string(info.param.name); });

} // namespace
} // namespace corvelin::app
