#pragma once

// A small blocking HTTP client over libcurl, for callers that need one
// request with a method, headers and a body of their own (the WebDAV client).
// Callers outside src/platform see only this header, never curl's.
//
// Safety rules built in: only http and https are spoken; a redirect is
// followed only on request and only to the scheme, host and port the request
// was addressed to, so Basic credentials go nowhere else; answers are read up
// to a size limit; nothing here logs.
//
// Thread safety: an HttpClient is used by one thread at a time; separate
// clients may run on separate threads at once. send() blocks for the whole
// exchange, so call it from a runtime worker, never from the window event loop.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace corvelin::http {

struct BasicCredentials {
    std::string username;
    std::string password;
};

enum class Redirects {
    // A redirect is the Response, with its 3xx status.
    Refuse,
    // 301, 302, 303, 307 and 308 are followed with the same method, headers,
    // body and credentials (a PROPFIND stays a PROPFIND), at most
    // max_redirects times, while they lead to the request's own scheme, host
    // and port and to its path or below it: compared by whole percent-decoded
    // segments, each of the target's a plain name (none that decodes to "."
    // or "..", holds "/", or holds "\" with a "." or ".." between its
    // backslashes or at either end). Any other redirect fails the request
    // unfollowed.
    FollowWithinPath,
};

struct Request {
    std::string method = "GET";
    // Spaces and non-ASCII bytes are percent-encoded; existing escapes are kept.
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<BasicCredentials> basic_auth;
    Redirects redirects = Redirects::Refuse;
    long max_redirects = 10;
    // A longer answer fails the request.
    std::size_t max_response_bytes = std::size_t{64} << 20;
    // A server that does not accept the connection in this time fails it ...
    std::chrono::seconds connect_limit{10};
    // ... and so does one that, once connected, sends nothing for this long
    // (a server that accepts and never answers, or one that stalls mid-body).
    std::chrono::seconds stall_limit{30};
    // When set, the whole exchange ends after this however the server keeps
    // sending: by then the caller has given up on the answer.
    std::optional<std::chrono::milliseconds> time_limit;
};

struct Response {
    long status = 0;
    // The Content-Type header of the final answer, empty when it had none.
    std::string content_type;
    std::string body;
};

enum class FailureKind {
    Other,     // no answer: a bad address, no connection, a refused redirect ...
    TooLarge,  // the answer went past max_response_bytes
    OutOfTime, // the exchange went past time_limit
};

// Why a request produced no answer. Never carries credentials.
struct Failure {
    std::string message;
    FailureKind kind = FailureKind::Other;
};

class HttpClient {
public:
    static Result<HttpClient, Failure> create();

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Any answer with a status counts as a Response, whatever the status.
    Result<Response, Failure> send(Request const& request);

private:
    struct Handle;
    explicit HttpClient(std::unique_ptr<Handle> handle);

    std::unique_ptr<Handle> m_handle;
};

} // namespace corvelin::http
