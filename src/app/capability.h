#pragma once

// The resolved permission table: which framework and plugin commands
// ("plugin:NAME|COMMAND") a window may call, with the scopes the command then
// sees. It is resolved at build time from config/capabilities/*.json and the
// permission manifests (tools/pack) and compiled in as static data.
//
// The program's own commands are not in the table: every window may call them.
//
// Thread safety: immutable after construction; any thread may read it.

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvelin::app {

// Where the calling page came from.
enum class PageOrigin {
    Local,  // served from the embedded assets
    Remote, // anything else
};

// Static rows as the build writes them.
struct GrantRow {
    std::string_view key;    // "plugin:fs|read_file"
    std::string_view window; // window label pattern ("main"; "*" matches every label)
    bool local_only;         // only pages from the embedded assets
    int scope_id;            // 0: none
};

struct ScopeRow {
    int id;                      // command scope id, or 0 for a plugin's global scope
    std::string_view plugin;     // for global scopes: the plugin it applies to
    std::string_view allow_json; // JSON array of allow entries
    std::string_view deny_json;  // JSON array of deny entries
};

struct CapabilityData {
    std::span<GrantRow const> grants;
    std::span<ScopeRow const> scopes;
};

struct Scope {
    std::string allow_json;
    std::string deny_json;
};

enum class Verdict { Allowed, Refused };

struct Permission {
    Verdict verdict = Verdict::Refused;
    // For Allowed: the command scopes of the matching grants, then the plugin's global scopes.
    std::vector<Scope> scopes;
};

class CapabilityTable {
public:
    CapabilityTable() = default;
    explicit CapabilityTable(CapabilityData data);

    // key is "plugin:NAME|COMMAND".
    Permission check(std::string_view key, std::string_view window_label, PageOrigin origin) const;

    std::size_t key_count() const { return m_grants.size(); }
    std::size_t grant_count() const;
    bool contains(std::string_view key) const { return m_grants.find(key) != m_grants.end(); }

private:
    struct Grant {
        std::string window;
        bool local_only;
        int scope_id;
    };
    std::map<std::string, std::vector<Grant>, std::less<>> m_grants;
    std::map<int, Scope> m_command_scopes;
    std::map<std::string, std::vector<Scope>, std::less<>> m_global_scopes;
};

// Splits "plugin:NAME|COMMAND" into its two names; empty for any other text.
std::optional<std::pair<std::string, std::string>> split_plugin_key(std::string_view key);

} // namespace corvelin::app
