#pragma once

// One plain GET of a whole file, delivered chunk by chunk as it arrives.
// A new connection per call; only http and https, also on redirects;
// certificates are checked. No headers, range or proxy of our own.
//
// Threads: download() blocks its caller until the transfer has ended. The
// handlers run on the calling thread. should_stop is also polled about once a
// second while the server sends nothing, so a stalled transfer can be ended.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace corvelin::http {

enum class DownloadOutcome {
    Completed, // status 200 and the whole body arrived
    Refused,   // the server answered with another status
    Stopped,   // a handler asked to stop
    Failed,    // no answer, a broken transfer, or one stalled for too long
};

struct DownloadResult {
    DownloadOutcome outcome = DownloadOutcome::Failed;
    long status = 0;    // the last HTTP status, 0 when none arrived
    std::string reason; // for logs; never contains the URL
};

struct DownloadHandlers {
    // Called for each chunk of a 200 answer; false stops the transfer.
    std::function<bool(std::span<std::uint8_t const>)> on_chunk;
    // True stops the transfer.
    std::function<bool()> should_stop;
};

DownloadResult download(std::string const& url, DownloadHandlers const& handlers);

// The host of a URL, for log lines (download links carry access tokens).
std::string host_of(std::string const& url);

} // namespace corvelin::http
