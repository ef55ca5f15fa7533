#pragma once

// What each window was last sent, so that a progress report that would change
// nothing in its page is left out. The engine reports the position every
// 500 ms for as long as a track is queued, paused or not; a paused track's
// reports repeat the same position, and each one costs the web process a
// script run, its allocations and the memory scavenging that follows. The
// page's handling of a report only stores the position and length it carries,
// so a report equal to the last one a window was sent, with nothing else sent
// to that window since, leaves the page as it is.
//
// Anything else that reaches the window in between (another event, the answer
// to one of its commands: a seek the page has already shown, say) lets the
// next report through, so the page's own changes are always corrected by the
// engine's position.
//
// Threads: the event-loop thread only, in the order things are sent to the
// pages; left_out() from any thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace corvelin::app {

enum class Delivery { Send, LeaveOut };

class WindowReports {
public:
    explicit WindowReports(std::string_view report_event) : m_report_event(report_event) {}

    // An event about to go to window `label` with this payload text.
    Delivery on_event(std::string const& label, std::string_view event, std::string const& payload);
    // The next report to window `label` goes, whatever it holds: the window is
    // about to be sent the answer to one of its commands, or it is gone.
    void let_through(std::string const& label);
    // The same for every window: a page is being loaded and starts afresh.
    void let_all_through();
    // Reports left out so far.
    std::uint64_t left_out() const { return m_left_out.load(std::memory_order_relaxed); }

private:
    std::string m_report_event;
    std::map<std::string, std::string, std::less<>>
        m_last_report; // by label: the report sent last, while nothing else followed
    std::atomic<std::uint64_t> m_left_out{0};
};

} // namespace corvelin::app
