/*
 * Picks out the arguments that are links of the configured schemes and keeps the latest non-empty
 * set under a mutex, so any thread may record or read them.
 */
#include "app/deep_link.h"

#include "platform/json/json_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace corvelin::app {

std::vector<std::string> DeepLinks::links_in(std::vector<std::string> const& args) const
{
    std::vector<std::string> links;
    for (auto const& arg : args) {
        auto colon = arg.find("://");
        if (colon == std::string::npos)
            continue;
        std::string scheme = arg.substr(0, colon);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (std::find(m_schemes.begin(), m_schemes.end(), scheme) != m_schemes.end())
            links.push_back(valid_utf8(arg));
    }
    return links;
}

void DeepLinks::record(std::vector<std::string> const& links)
{
    // An empty list leaves the earlier links in place rather than clearing them.
    if (links.empty())
        return;
    std::lock_guard lock(m_mutex);
    m_current = links;
}

std::optional<std::vector<std::string>> DeepLinks::current() const
{
    std::lock_guard lock(m_mutex);
    return m_current;
}

std::string debug_list(std::vector<std::string> const& items)
{
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ", ";
        out += json_string_text(items[i]);
    }
    return out + "]";
}

} // namespace corvelin::app
