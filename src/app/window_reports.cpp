/*
 * Remembers each window's last sent report payload; an identical repeat is counted and left out,
 * while any other event to that window forgets it.
 */
#include "app/window_reports.h"

namespace corvelin::app {

Delivery WindowReports::on_event(std::string const& label, std::string_view event, std::string const& payload)
{
    if (event != m_report_event) {
        m_last_report.erase(label);
        return Delivery::Send;
    }
    // A label without an entry gets this payload stored and is sent.
    auto [last, added] = m_last_report.try_emplace(label, payload);
    if (added)
        return Delivery::Send;
    if (last->second == payload) {
        m_left_out.fetch_add(1, std::memory_order_relaxed);
        return Delivery::LeaveOut;
    }
    last->second = payload;
    return Delivery::Send;
}

void WindowReports::let_through(std::string const& label)
{
    m_last_report.erase(label);
}

void WindowReports::let_all_through()
{
    m_last_report.clear();
}

} // namespace corvelin::app
