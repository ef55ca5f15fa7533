/*
 * Runs one blocking GET through a curl easy handle and hands each chunk of a 200 answer to the
 * caller's handlers. A Transfer record, shared by the write and progress callbacks through curl's
 * user data, notes whether the status refused the body or a handler asked to stop. After
 * curl_easy_perform returns, download() checks those flags before curl's own result code, because
 * both cases end in the write error that the callbacks cause. host_of parses a URL only to give
 * its host for logs.
 */
#include "platform/http/http_download.h"

#include "platform/http/curl_handles.h"

namespace corvelin::http {
namespace {

// A connection that delivers nothing for this long is given up, so that a
// reader waiting for the rest of the file learns that it will not come.
constexpr long stall_seconds = 30;
constexpr long connect_seconds = 10;

// Both callbacks reach this through their user data; refused and stopped tell download() why curl
// ended with a write error.
struct Transfer {
    CURL* handle = nullptr;
    DownloadHandlers const* handlers = nullptr;
    bool refused = false;
    bool stopped = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userdata)
{
    auto* transfer = static_cast<Transfer*>(userdata);
    long status = 0;
    // The status is checked on every chunk, so a body under any status but 200 never reaches
    // on_chunk.
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        transfer->refused = true;
        return CURL_WRITEFUNC_ERROR;
    }
    auto& handlers = *transfer->handlers;
    if (handlers.should_stop && handlers.should_stop()) {
        transfer->stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // size * count is the chunk length; the span points into curl's buffer, so on_chunk must copy
    // whatever it keeps.
    std::span<std::uint8_t const> chunk(reinterpret_cast<std::uint8_t const*>(data), size * count);
    if (handlers.on_chunk && !handlers.on_chunk(chunk)) {
        transfer->stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return size * count;
}

// curl calls this even while no data flows, so should_stop is still polled during a stall; a
// nonzero return aborts the transfer.
int on_progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* transfer = static_cast<Transfer*>(userdata);
    if (transfer->handlers->should_stop && transfer->handlers->should_stop()) {
        transfer->stopped = true;
        return 1;
    }
    return 0;
}

} // namespace

DownloadResult download(std::string const& url, DownloadHandlers const& handlers)
{
    curl::init_once();
    curl::Easy handle(curl_easy_init());
    if (!handle)
        return {DownloadOutcome::Failed, 0, "the HTTP client could not be created"};
    Transfer transfer{handle.get(), &handlers};
    auto* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl::use_web_protocols_only(h);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_seconds);
    // A transfer that averages under 1 byte per second over stall_seconds is aborted and reported
    // as Failed.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_seconds);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // curl leaves progress callbacks off unless this is 0, and on_progress depends on them.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

    CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A stop is checked first because it also leaves a write error in code. A 404 with an empty
    // body calls no write callback and ends with code OK, yet still reports Refused with "HTTP
    // status 404". Status 0 means no answer came, so that case falls through to the code check.
    if (transfer.stopped)
        return {DownloadOutcome::Stopped, status, "stopped"};
    if (transfer.refused || (status != 0 && status != 200))
        return {DownloadOutcome::Refused, status, "HTTP status " + std::to_string(status)};
    if (code != CURLE_OK)
        return {DownloadOutcome::Failed, status, curl_easy_strerror(code)};
    return {DownloadOutcome::Completed, status, {}};
}

std::string host_of(std::string const& url)
{
    // Each failure returns a placeholder rather than the URL, so a log line never carries the
    // address's token.
    curl::Url parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return "(invalid address)";
    char* host = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host)
        return "(no host)";
    // The host is copied into the returned std::string before owned goes out of scope.
    curl::Text owned(host);
    return owned.get();
}

} // namespace corvelin::http
