#pragma once

// Registry of framework and plugin commands, keyed by "plugin:NAME|COMMAND".
// A call reaches a handler only after the capability check passed; the
// handler then sees the scopes its grants carry.
//
// Thread safety: register handlers before the event loop starts; lookups may
// then happen from the event-loop thread. Handlers are called on the event-loop
// thread and must not block it: long work goes to the task runtime, and the
// answer may be given from there.

#include "app/capability.h"
#include "app/command_call.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvelin::app {

struct PluginCall {
    CommandCall call;
    std::vector<Scope> scopes; // command scopes of the grants, then the plugin's global scopes
};

using PluginHandler = std::function<void(PluginCall)>;

class PluginRegistry {
public:
    // Replaces an earlier handler of the same key.
    void add(std::string key, PluginHandler handler) { m_handlers[std::move(key)] = std::move(handler); }

    PluginHandler const* find(std::string_view key) const
    {
        auto it = m_handlers.find(key);
        return it == m_handlers.end() ? nullptr : &it->second;
    }

private:
    std::map<std::string, PluginHandler, std::less<>> m_handlers;
};

} // namespace corvelin::app
