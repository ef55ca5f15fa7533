#pragma once

// Hands a URI to the desktop's default application for its scheme (GIO's
// default-handler lookup: the user's browser, mail or phone application).
// It starts nothing else: no shell, no command line of ours.
//
// Thread safety: any thread; blocks while the handler is looked up and started.

#include "util/result.h"

#include <optional>
#include <string>

namespace corvelin::desktop {

// The URI's parts as GLib reads them; nothing when it is not a valid absolute URI.
struct UriParts {
    std::string scheme; // lower case
    std::string host;
};
std::optional<UriParts> parse_uri(std::string const& uri);

// Succeeds once the handler was started; fails with the reason otherwise.
Result<void> launch_default_for_uri(std::string const& uri);

} // namespace corvelin::desktop
