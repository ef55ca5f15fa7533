#pragma once

// What a framework service may ask of the running application, and nothing
// more: a place to register its commands, the build's context and the
// program's folders, managed state, the event loop, events to a window's
// pages, the end of the run, and the platform layer's windows. The
// application implements it; services never see the application itself.
//
// Threads: register commands before the event loop runs. post, emit_to, exit,
// manage and state may be called from any thread; window_host() only on the
// event-loop thread (command handlers run there).

#include "app/context.h"
#include "app/paths.h"
#include "app/services/registry.h"
#include "platform/webhost/window_host.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

namespace corvelin::app {

class ServiceHost {
public:
    virtual PluginRegistry& plugins() = 0;
    virtual AppContext const& context() const = 0;
    virtual AppPaths const& paths() const = 0;

    // Runs a task on the event-loop thread.
    virtual void post(std::function<void()> task) = 0;
    // Sends an event to the pages of one window; payload_json must be one
    // JSON value (anything else is dropped). Never blocks.
    virtual void emit_to(std::string label, std::string_view event, std::string payload_json) = 0;
    // Ends the event loop with this exit code.
    virtual void exit(int code) = 0;
    // Event-loop thread only.
    virtual WindowHost& window_host() = 0;

    // Managed state: at most one value per type for the life of the process.
    // Answers false (and drops the value) when one is already managed.
    template <typename T> bool manage(std::shared_ptr<T> value)
    {
        return manage_state(std::type_index(typeid(T)), std::move(value));
    }
    template <typename T> std::shared_ptr<T> state() const
    {
        return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
    }

protected:
    ~ServiceHost() = default;

    virtual bool manage_state(std::type_index type, std::shared_ptr<void> value) = 0;
    virtual std::shared_ptr<void> find_state(std::type_index type) const = 0;
};

} // namespace corvelin::app
