#pragma once

// Links of the program's own schemes ("corvelin://...") found in the
// arguments of the first start or handed over by a second start.
//
// Thread safety: every function may be called from any thread.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvelin::app {

// The event a window "main" receives with the list of new links.
inline constexpr char const* deep_link_event = "deep-link://new-url";

class DeepLinks {
public:
    explicit DeepLinks(std::vector<std::string> schemes) : m_schemes(std::move(schemes)) {}

    // The arguments that are links of one of the schemes, in order.
    std::vector<std::string> links_in(std::vector<std::string> const& args) const;

    // Records the links of a start (when there are any) as the current ones.
    void record(std::vector<std::string> const& links);
    std::optional<std::vector<std::string>> current() const;

private:
    std::vector<std::string> m_schemes;
    mutable std::mutex m_mutex;
    std::optional<std::vector<std::string>> m_current; // Protected by m_mutex
};

// The debug form of an argument list: ["a", "b"].
std::string debug_list(std::vector<std::string> const& items);

} // namespace corvelin::app
