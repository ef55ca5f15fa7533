#pragma once

// The HTTP plugin: page requests carried out natively (libcurl through
// platform/http/http_fetch.h), with the cookies of all requests kept in
// ".cookies" in the application data directory.
//
// Commands (arguments and answers are JSON):
//
//   "plugin:http|fetch" {"clientConfig": {
//        "method": "GET",                 // optional, default "GET"; upper-cased
//        "url": "https://...",            // http or https only
//        "headers": [["Name", "value"]],  // optional; an object {"Name": "value"} works too.
//                                         // User-Agent, Referer and Cookie are sent as given.
//        "data": null | "text" | [bytes], // optional body: a text is sent as UTF-8,
//                                         // an array holds the byte values 0..255
//        "redirect": "follow" | "manual" | "error", // optional, default "follow"
//        "maxRedirections": 20,           // optional; more redirects fail the request
//        "connectTimeout": 30000          // optional, milliseconds
//      }}
//     -> the request id (a number). The transfer starts at once. Rejects with a
//        text when the arguments are wrong, the URL is not http/https, or the
//        URL is outside the command's scope.
//
//   "plugin:http|fetch_send" {"rid": N}
//     -> {"status": 404, "statusText": "Not Found", "headers": [["name", "value"], ...],
//         "url": "the URL after redirects", "rid": N}
//        once the head of the final answer has arrived. Every status is an
//        answer; with "manual" a redirect answer itself comes back. Rejects with a
//        text on a transport failure (no connection, too many redirects, a
//        redirect under "error", "cancelled"); the request is then gone.
//
//   "plugin:http|fetch_read_body" {"rid": N}
//     -> {"data": "base64 of the next bytes", "done": false}, and at the end
//        {"data": "", "done": true} (the request is then gone). Rejects when the
//        body breaks off, and with "answer larger than 16777216 bytes" after the
//        first 16 MiB of a longer body. Waits until bytes arrive; one read at a time.
//
//   "plugin:http|fetch_cancel" {"rid": N}       -> null; ends the request at any stage.
//   "plugin:http|fetch_cancel_body" {"rid": N}  -> null; stops reading the body.
//   Both answer null for an id that is already gone. A read or send that
//   waits when the request is cancelled rejects with "cancelled".
//
// The other commands reject "unknown request id" for an id they do not know.
// A request stays until its body was read to the end, it failed, or it was
// cancelled: a caller that does not want the body cancels it (at most 1 MiB
// is held unread; the server is then held back).
//
// Threads: the handlers run on the event-loop thread and never block it; the
// answers come from the transfer threads.

#include "app/capability.h"

#include <string>
#include <vector>

namespace corvelin::app {

class ServiceHost;

void register_http_plugin(ServiceHost& app);

// Registers the five commands under "plugin:PLUGIN|..." over the shared
// request table; `scoped` decides whether URLs are checked against the call's
// scopes (the cross-origin fetch commands carry none).
enum class UrlScopeCheck { Checked, Unchecked };
void register_fetch_commands(ServiceHost& app, std::string const& plugin, UrlScopeCheck check);

// True when an allow entry of the scopes matches the URL and no deny entry
// does. Entries are {"url": PATTERN} with PATTERN "scheme://host[:port][/path]";
// "*" in the host, port or path matches any run of characters; a pattern
// without a port matches the scheme's default port only; one without a path
// matches every path.
bool url_in_scope(std::string const& url, std::vector<Scope> const& scopes);

} // namespace corvelin::app
