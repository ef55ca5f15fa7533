#pragma once

// The application's directories, following the XDG base directory rules:
// data and local data under $XDG_DATA_HOME/<identifier> (default
// ~/.local/share/<identifier>), logs under its "logs", web-view caches under
// $XDG_CACHE_HOME/<identifier>, and the per-user runtime directory for the
// single-instance lock and socket.

#include "util/result.h"

#include <filesystem>
#include <string>

namespace corvelin::app {

struct AppPaths {
    std::filesystem::path data;       // application data (".config" lives here)
    std::filesystem::path local_data; // application local data ("caches" lives here)
    std::filesystem::path logs;
    std::filesystem::path caches;   // local_data / "caches"
    std::filesystem::path cache;    // web view's disk cache
    std::filesystem::path web_data; // web view's storage (IndexedDB, local storage)
    std::filesystem::path runtime;  // private to the user (mode 0700)
};

struct PathError {
    std::string message;
};

// Reads the environment; creates the runtime directory when it falls back to
// one of its own (no XDG_RUNTIME_DIR), and refuses one that another user owns
// or others may enter.
Result<AppPaths, PathError> app_paths_from_environment(std::string const& identifier);

} // namespace corvelin::app
