#pragma once

// The opener plugin: links the page wants shown in the user's own
// applications (sign-in pages in the browser, mail and phone links).
//
// Commands ("plugin:opener|COMMAND"):
//   open_url {url, with?} -> null once the desktop's default handler for the
//            scheme was started. Only "http" and "https" links with a host,
//            "mailto" and "tel" links are opened; any other scheme ("file:",
//            "javascript:", a custom one) is rejected with "opener: only
//            http, https, mailto and tel links may be opened". "with" (a
//            program to open it with) is not supported and rejected.
// Nothing is spawned by the plugin itself; the link goes to GIO's default
// handler lookup.
//
// Threads: the handler checks on the event loop; the launch runs on a
// task-runtime worker.

#include "util/result.h"

#include <string>

namespace corvelin::app {

class ServiceHost;

void register_opener_plugin(ServiceHost& app);

// Succeeds for a link that may be opened; fails with why it may not.
Result<void> check_opener_url(std::string const& url);

} // namespace corvelin::app
