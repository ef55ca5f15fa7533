#pragma once

// The updater: asks the update endpoint whether a newer version exists,
// downloads its package, accepts it only when its minisign signature verifies
// against the built-in public key, and installs it by replacing the running
// executable atomically.
//
// Commands (the answers go to the calling window):
//   "plugin:updater|check" {}
//     -> null when there is no newer version, else
//        {"version": "1.14.0", "currentVersion": "1.13.0", "body": notes or null,
//         "date": pub_date or null}. Rejects with a text when the endpoint
//        cannot be asked or no public key is built in.
//   "plugin:updater|download" {}
//     -> null once the package of the last successful check has arrived and
//        its signature verified. Meanwhile the window gets the event
//        "updater://download" with {"event": "Started", "data": {"contentLength": N or null}},
//        {"event": "Progress", "data": {"chunkLength": N}} per piece and
//        {"event": "Finished"}. Rejects (and keeps nothing) when the download
//        fails or the signature does not verify.
//   "plugin:updater|install" {} -> null once the downloaded package replaced
//        the executable; it takes effect at the next start.
//   "plugin:updater|download_and_install" {} -> both in turn.
//
// Endpoint template and public key are build settings (CMake
// CORVELIN_UPDATER_ENDPOINT and CORVELIN_UPDATER_PUBKEY), falling back to the
// configuration's "updater" plugin entry. The template's {{target}},
// {{arch}} and {{current_version}} become "linux", the machine's architecture
// (uname) and the running version.
//
// Manifest: {"version", "notes", "pub_date", "platforms": {"linux-ARCH": {"url", "signature"}}}
// or with "url" and "signature" at the top; status 204 means no update.
//
// Threads: the core functions block (call them from a runtime worker); the
// command handlers hand them to the task runtime.

#include "util/result.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvelin::app {

class ServiceHost;

struct UpdaterSettings {
    std::vector<std::string> endpoints; // templates, tried in order
    std::string public_key;
    std::string current_version;
    std::string target = "linux";
    std::string arch;
};

struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> date;
    std::string url;
    std::string signature;
};

struct UpdateError {
    std::string message;
};

// The endpoint URL for one template.
std::string endpoint_url(std::string const& endpoint_template, UpdaterSettings const& settings);
// True when `candidate` is a later version than `current` (numeric dotted parts;
// a pre-release "-..." sorts before its release).
bool is_newer(std::string const& candidate, std::string const& current);

Result<std::optional<UpdateInfo>, UpdateError> check_for_update(UpdaterSettings const& settings);

struct DownloadProgress {
    std::function<void(std::optional<std::size_t> content_length)> started;
    std::function<void(std::size_t chunk_length)> progress;
    std::function<void()> finished;
};

// The verified package.
Result<std::string, UpdateError> download_update(UpdateInfo const& update, std::string const& public_key,
                                                 DownloadProgress const& progress);

// Writes the package next to `executable` and renames it into place, so the
// old or the new program is there at every moment.
Result<void, UpdateError> install_update(std::string const& package, std::filesystem::path const& executable);

void register_updater_plugin(ServiceHost& app);

} // namespace corvelin::app
