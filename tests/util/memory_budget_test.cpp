// The memory budget: what runs at once, what waits and in which order, and that waiting work
// holds no worker.

#include "util/memory_budget.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace corvelin::util {
namespace {

using corvelin::testing::wait_until;

// Admitted work notes its name and keeps its grant until the test lets it go.
class Work {
public:
    std::function<void(MemoryBudget::Grant)> named(std::string name)
    {
        return [this, name](MemoryBudget::Grant grant) {
            std::lock_guard lock(m_mutex);
            m_started.push_back(name);
            m_grants[name] = std::move(grant);
        };
    }

    // Waits until exactly these have started, in any order (admitted together, they run on
    // workers side by side).
    bool started(std::vector<std::string> names) const
    {
        std::sort(names.begin(), names.end());
        return wait_until([&] {
            std::lock_guard lock(m_mutex);
            auto started = m_started;
            std::sort(started.begin(), started.end());
            return started == names;
        });
    }

    void finish(std::string const& name)
    {
        MemoryBudget::Grant grant;
        {
            std::lock_guard lock(m_mutex);
            grant = std::move(m_grants.at(name));
            m_grants.erase(name);
        }
        grant.reset();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_started;                  // Protected by m_mutex
    std::map<std::string, MemoryBudget::Grant> m_grants; // Protected by m_mutex
};

TEST(MemoryBudget, RunsWhatFitsAndTheRestInTurnAsGrantsGo)
{
    auto runtime = runtime::TaskRuntime::create(2);
    auto budget = MemoryBudget::create(10, runtime);
    Work work;
    budget->admit(6, work.named("a"));
    budget->admit(4, work.named("b"));
    budget->admit(5, work.named("c"));
    budget->admit(1, work.named("d"));  // would fit after a alone, but waits behind c
    budget->admit(20, work.named("e")); // more than the whole budget
    EXPECT_EQ(budget->held(), 10u);
    ASSERT_TRUE(work.started({"a", "b"}));

    // Three wait on a runtime of two workers; other work still runs.
    std::atomic<bool> ran{false};
    runtime->spawn([&ran] { ran = true; });
    EXPECT_TRUE(wait_until([&] { return ran.load(); }));

    work.finish("a");
    EXPECT_EQ(budget->held(), 10u);
    ASSERT_TRUE(work.started({"a", "b", "c", "d"}));

    // The oversize one runs alone, once nothing else is held, and the next waits for it.
    work.finish("b");
    work.finish("c");
    EXPECT_EQ(budget->held(), 1u);
    work.finish("d");
    EXPECT_EQ(budget->held(), 20u);
    budget->admit(1, work.named("f"));
    ASSERT_TRUE(work.started({"a", "b", "c", "d", "e"}));
    work.finish("e");
    ASSERT_TRUE(work.started({"a", "b", "c", "d", "e", "f"}));
    work.finish("f");
    EXPECT_EQ(budget->held(), 0u);
}

} // namespace
} // namespace corvelin::util
