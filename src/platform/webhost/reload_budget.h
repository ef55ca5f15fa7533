#pragma once

// How often a window's page may be loaded again after its web process ended:
// at most `limit` times in any `span` of time. A web process that keeps
// ending (a page that crashes it as soon as it loads) then leaves the window
// as it is instead of reloading it for ever.
//
// Not thread-safe: one per window, used on the event-loop thread. Pure: the
// caller passes the time.

#include <chrono>
#include <deque>

namespace corvelin::webhost {

class ReloadBudget {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int limit = 3;
    static constexpr Clock::duration span = std::chrono::minutes(1);

    // True, and the reload counted, when one more at `now` stays within the limit.
    bool take(Clock::time_point now)
    {
        while (!m_recent.empty() && now - m_recent.front() >= span)
            m_recent.pop_front();
        if (static_cast<int>(m_recent.size()) >= limit)
            return false;
        m_recent.push_back(now);
        return true;
    }

private:
    std::deque<Clock::time_point> m_recent; // the reloads within the last span, oldest first
};

} // namespace corvelin::webhost
