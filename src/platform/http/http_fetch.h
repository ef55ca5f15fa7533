#pragma once

// Page-style HTTP requests over libcurl: the caller's method, headers and
// body, a redirect policy of its choosing, the answer's head as soon as it
// has arrived and the body streamed in chunks, cancellable at any point.
// Cookies live in a CookieJar shared by all requests and saved to a file.
// Callers outside src/platform see only this header, never curl's.
//
// Safety rules built in: only http and https are spoken, also after a
// redirect; curl drops Authorization and Cookie headers of the caller when a
// redirect leads to another host; certificates are checked; nothing here logs.
//
// Threads: each Fetch runs its transfer on a thread of its own. start() does
// not block. The handlers given to on_head/on_chunk run either on the calling
// thread (when the answer is already there) or on the transfer thread; they
// must not block for long. cancel() may be called from any thread.

#include "util/result.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvelin::http {

// Why a request produced no (further) answer. Never carries credentials.
struct FetchFailure {
    std::string message;
};

// Cookies of all page requests, kept in one file in the Netscape format that
// curl reads and writes. The file is replaced atomically on every save.
class CookieJar {
public:
    // Loads `file` when it exists; a missing file is an empty jar.
    static Result<std::shared_ptr<CookieJar>, FetchFailure> create(std::filesystem::path file);
    ~CookieJar();

    // Writes every cookie to the file (a temporary file renamed into place).
    // Any thread; blocks for the file write.
    bool save();

    std::filesystem::path const& file() const { return m_file; }

    struct Shared; // curl's share handle and its locks
    Shared& shared() { return *m_shared; }

private:
    CookieJar(std::filesystem::path file, std::unique_ptr<Shared> shared);
    std::filesystem::path m_file;
    std::unique_ptr<Shared> m_shared;
};

enum class RedirectMode {
    Follow, // follow up to max_redirects; more is a failure
    Manual, // hand the redirect answer itself back
    Error,  // a redirect answer is a failure
};

struct FetchRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>>
        headers; // sent as given (User-Agent, Referer, Cookie too)
    std::optional<std::string> body;
    RedirectMode redirect = RedirectMode::Follow;
    long max_redirects = 20;
    std::optional<long> connect_timeout_ms;
    // The most body bytes read; a longer answer fails with "answer larger than
    // N bytes" once that much has come (none: no limit).
    std::optional<std::size_t> max_body_bytes;
};

struct FetchHead {
    long status = 0;
    std::string status_text;                                  // the reason phrase; empty over HTTP/2
    std::vector<std::pair<std::string, std::string>> headers; // of the final answer, in order
    std::string url;                                          // after redirects
};

struct FetchChunk {
    std::string bytes; // may be empty only when done
    bool done = false;
};

class Fetch : public std::enable_shared_from_this<Fetch> {
public:
    // Checks the URL (http or https only) and starts the transfer.
    static Result<std::shared_ptr<Fetch>, FetchFailure> start(FetchRequest request,
                                                              std::shared_ptr<CookieJar> jar);
    ~Fetch();

    // The head of the final answer, or why none came. Called exactly once.
    // Any status (404, 500 ...) is a head; only transport failures fail.
    void on_head(std::function<void(Result<FetchHead, FetchFailure>)> handler);
    // The next piece of the body (all that arrived since the last one, up to a
    // limit), a chunk with done set at the end, or why the body broke off.
    // Before the head it waits for the head and the first bytes; one handler at a time.
    void on_chunk(std::function<void(Result<FetchChunk, FetchFailure>)> handler);
    // Ends the transfer; waiting handlers are answered with "cancelled".
    void cancel();

    struct State;

private:
    explicit Fetch(std::unique_ptr<State> state);
    void run();
    std::unique_ptr<State> m_state;
};

// Scheme, host and port of an http(s) URL, for scope checks. Empty for
// anything that does not parse or has another scheme.
struct UrlParts {
    std::string scheme;
    std::string host;
    long port = 0; // the explicit port, or the scheme's default
    std::string path;
};
std::optional<UrlParts> parse_http_url(std::string const& url);

} // namespace corvelin::http
