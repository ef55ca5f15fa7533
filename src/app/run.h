#pragma once

// The program's entry: builds the application context on a thread with an
// 8 MiB stack, makes sure only one instance runs, assembles the application
// and runs the event loop. Does not come back while the application runs; the
// process ends with the requested exit code (0 for the tray's quit, 101 when the
// context cannot be built).

#include "app/application.h"
#include "app/command_call.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvelin::app {

// Hooks for test builds; a release build passes none.
struct RunOptions {
    // Wraps the program's command handler.
    std::function<CommandHandler(CommandHandler)> wrap_command_handler;
    // Runs on the event-loop thread right after the setup step.
    std::function<void(std::shared_ptr<Application> const&)> after_setup;
    // Runs at the start of every page, after the bridge and before the page's own scripts.
    std::string page_script;
    // How long a visible window waits for its page before it is shown anyway; the host's own
    // wait when unset.
    std::optional<std::chrono::milliseconds> page_wait;
    // Sees each page request with the call that answers it (webhost::HostSettings::page_gate).
    std::function<void(std::string const& path, std::function<void()> answer)> page_gate;
    // Told of each write of a store file, on the store's worker (register_store_plugin).
    std::function<void(std::string const& store)> store_saved;
};

[[noreturn]] void run(int argc, char** argv, RunOptions const& options = {});

} // namespace corvelin::app
