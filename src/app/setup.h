#pragma once

// The setup step: what runs once the event loop has started and the
// configured windows exist.

#include "app/application.h"
#include "app/command_call.h"
#include "util/result.h"

#include <memory>
#include <optional>
#include <string>

namespace corvelin::app {

// The program's command dispatcher, installed before the windows exist.
CommandHandler make_command_handler(std::shared_ptr<Application> const& app);

// Creates the playback engine and registers it as managed state behind the
// player mutex. Event-loop thread.
void register_engine(std::shared_ptr<Application> const& app);

// Hides "main" instead of closing it, gives the tray icon its menu, then
// registers the engine. Answers the error of a failed menu creation.
Result<void> setup(std::shared_ptr<Application> const& app);

} // namespace corvelin::app
