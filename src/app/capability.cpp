/*
 * Builds lookup maps from the static grant and scope rows and decides whether a window may call a
 * plugin command. The constructor groups grants by key and sorts scopes into command scopes, found
 * by id, and plugin-wide scopes, found by plugin name. check walks the grants of one key and keeps
 * those whose window pattern and origin fit. It collects their command scopes first, then the
 * plugin's global scopes.
 */
#include "app/capability.h"

namespace corvelin::app {

CapabilityTable::CapabilityTable(CapabilityData data)
{
    // Rows sharing a key pile up in one vector in row order, so one key can carry grants for
    // several windows.
    for (auto const& row : data.grants)
        m_grants[std::string(row.key)].push_back(
            Grant{std::string(row.window), row.local_only, row.scope_id});
    for (auto const& row : data.scopes) {
        Scope scope{std::string(row.allow_json), std::string(row.deny_json)};
        // Scope id 0 marks a plugin-wide scope, kept under the plugin's name; a repeated command
        // scope id keeps the last row.
        if (row.id == 0)
            m_global_scopes[std::string(row.plugin)].push_back(std::move(scope));
        else
            m_command_scopes[row.id] = std::move(scope);
    }
}

std::size_t CapabilityTable::grant_count() const
{
    std::size_t count = 0;
    for (auto const& [key, grants] : m_grants)
        count += grants.size();
    return count;
}

Permission CapabilityTable::check(std::string_view key, std::string_view window_label,
                                  PageOrigin origin) const
{
    Permission permission;
    auto names = split_plugin_key(key);
    auto it = m_grants.find(key);
    if (!names || it == m_grants.end())
        return permission;
    bool matched = false;
    for (auto const& grant : it->second) {
        if (grant.window != "*" && grant.window != window_label)
            continue;
        if (grant.local_only && origin != PageOrigin::Local)
            continue;
        matched = true;
        // A grant whose scope id has no scope row still allows the call, only without that scope.
        if (grant.scope_id != 0)
            if (auto scope = m_command_scopes.find(grant.scope_id); scope != m_command_scopes.end())
                permission.scopes.push_back(scope->second);
    }
    // Global scopes are added once, after all matching grants, and only when at least one grant
    // matched; for "plugin:fs|read_file" they are looked up under "fs".
    if (!matched)
        return permission;
    if (auto global = m_global_scopes.find(names->first); global != m_global_scopes.end())
        permission.scopes.insert(permission.scopes.end(), global->second.begin(), global->second.end());
    permission.verdict = Verdict::Allowed;
    return permission;
}

std::optional<std::pair<std::string, std::string>> split_plugin_key(std::string_view key)
{
    constexpr std::string_view prefix = "plugin:";
    if (!key.starts_with(prefix))
        return std::nullopt;
    auto rest = key.substr(prefix.size());
    auto bar = rest.find('|');
    // A missing bar or an empty name yields nothing: "plugin:fs", "plugin:|x" and "plugin:fs|" are
    // all refused, while the command part may itself contain further bars.
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size())
        return std::nullopt;
    return std::pair{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

} // namespace corvelin::app
