#pragma once

// The fourteen commands the front end calls: name matching, one task per call,
// arguments parsed before any lock, and exactly one answer per accepted call.
//
// Threads: dispatch() may be called from any thread and never blocks; the
// command runs on a runtime worker, which the player commands hold while they
// wait for the player mutex. The two WebDAV commands, which wait on the
// network, run on threads of their own instead, so no server can hold the
// workers that answer the other commands. The answer callback runs on the
// thread that ran the command.

#include "command/outcome.h"
#include "command/records.h"
#include "platform/runtime/task_runtime.h"
#include "player/app_handle.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvelin::command {

// The window operations two of the commands need from the host.
class WindowOperations {
public:
    virtual ~WindowOperations() = default;
    // Closes the splash window and shows the main window.
    virtual void loading_complete() = 0;
    virtual void create_window(CreateNewWindow const&) = 0;
};

// answer(Resolved, json) fulfils the page's promise with the value; Rejected rejects it.
using AnswerCallback = std::function<void(Outcome, std::string json_text)>;

class Dispatcher {
public:
    // windows may be empty where there are none (the headless driver).
    static std::shared_ptr<Dispatcher> create(std::shared_ptr<player::AppHandle> app,
                                              std::shared_ptr<WindowOperations> windows,
                                              std::shared_ptr<runtime::TaskRuntime> runtime = {});

    // False, without answering, when name is not one of the fourteen commands;
    // otherwise the call is answered exactly once from its task.
    bool dispatch(std::string_view name, std::string arguments_json, AnswerCallback answer);

    // The fourteen names matched exactly, case and all.
    static bool is_command(std::string_view name);

private:
    Dispatcher() = default;

    std::shared_ptr<player::AppHandle> m_app;
    std::shared_ptr<WindowOperations> m_windows;
    std::shared_ptr<runtime::TaskRuntime> m_runtime;
};

} // namespace corvelin::command
