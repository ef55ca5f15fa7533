#include "platform/webhost/reload_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvelin::webhost {
namespace {

using namespace std::chrono_literals;

struct BudgetCase {
    char const* name;
    std::vector<std::chrono::seconds> crashes; // since the first
    std::vector<bool> reloaded;
};

class ReloadBudgetAllows : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(ReloadBudgetAllows, AFewReloadsAMinute)
{
    auto const& c = GetParam();
    ReloadBudget budget;
    auto const start = ReloadBudget::Clock::time_point{} + 1h;
    std::vector<bool> reloaded;
    for (auto at : c.crashes)
        reloaded.push_back(budget.take(start + at));
    EXPECT_EQ(reloaded, c.reloaded);
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, ReloadBudgetAllows,
    ::testing::Values(
        BudgetCase{"One", {0s}, {true}}, BudgetCase{"ThreeInAMinute", {0s, 1s, 2s}, {true, true, true}},
        BudgetCase{"FourthInTheMinuteRefused", {0s, 1s, 2s, 59s}, {true, true, true, false}},
        BudgetCase{"AgainOnceTheFirstIsAMinuteOld", {0s, 1s, 2s, 60s, 60s}, {true, true, true, true, false}},
        BudgetCase{"RefusalsAreNotCounted",
                   {0s, 1s, 2s, 30s, 40s, 60s, 61s, 62s},
                   {true, true, true, false, false, true, true, true}},
        BudgetCase{"SpreadOut", {0s, 30s, 60s, 90s, 120s}, {true, true, true, true, true}}),
    [](auto const& info) { return std::string(info.param.name); });

} // namespace
} // namespace corvelin::webhost
