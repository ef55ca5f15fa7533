#pragma once

// The program's two window commands, "loading_complete" and
// "create_new_window". The full command dispatcher calls these; until it
// exists, make_window_command_handler serves them alone.
//
// Threads: both run as tasks of the task runtime and wait there for the
// event loop; they answer from that task.

#include "lib/application.h"
#include "lib/command_call.h"

#include <memory>

namespace corvelin::lib {

// Answers null.
void run_loading_complete(std::shared_ptr<Application> const& app, CommandCall call);
// args: {"createNewWindow": {url, label, title}} (or the record as an array);
// answers null whatever the window build says; bad arguments reject with a text.
void run_create_new_window(std::shared_ptr<Application> const& app, CommandCall call);

// A handler that serves the two commands and knows no others.
CommandHandler make_window_command_handler(std::shared_ptr<Application> const& app);

} // namespace corvelin::lib
