#pragma once

// The WebDAV probe and listing behind "ping_by_webdav" and
// "list_file_by_webdav": one PROPFIND per call over a fresh HTTP client, the
// answer read into WebDAVEntry values.
//
// Threads: every function blocks for a whole HTTP exchange; call them from a
// worker of the task runtime. Calls share nothing and may run at once.
// Nothing here logs, so neither the password nor a listing reaches a log.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "webdav/requests.h"
#include "webdav/webdav_entry.h"

namespace corvelin::webdav {

enum class Depth {
    Zero, // the resource itself
    One,  // the resource and its direct members
};

// How much of a listing is waited for and read. The defaults are the commands'.
struct ListLimits {
    // The answer is read up to this size; a folder of some hundred thousand
    // entries goes past it and is not read on.
    std::size_t max_answer_bytes = std::size_t{32} << 20;
    // The page gives up on a listing after 20 s; by the end of this one, which
    // starts after the page's own clock, it has, and no answer is waited for.
    std::chrono::milliseconds time_limit{20'000};
};

struct ListFailure {
    enum class Kind {
        Refused, // a bad address, no connection, a status other than 2xx, an answer that does not read
        GivenUp, // the answer went past a limit of ListLimits
    };
    Kind kind = Kind::Refused;
    std::string message;
};

class WebDAVClient {
public:
    // Keeps the address unchanged (a bad one fails the later request). Basic
    // credentials are used only from a complete pair: a user name (even an
    // empty one) together with a password; otherwise requests carry none.
    static WebDAVClient create(WebDAVAuth const& auth);

    // Lists `path` below the base address. Refused on any failure of the
    // exchange: a bad address, no connection, a redirect out of the folder
    // asked for or to another server, a status other than 2xx, a body that is
    // not a multistatus document, or a response element that does not
    // convert; given up when the answer goes past a limit.
    Result<std::vector<WebDAVEntry>, ListFailure> list(std::string_view path, Depth depth,
                                                       ListLimits const& limits = {}) const;

private:
    WebDAVClient(std::string base_url, std::optional<std::string> username,
                 std::optional<std::string> password);

    std::string m_base_url;
    std::optional<std::string> m_username;
    std::optional<std::string> m_password;
};

// The base address without its trailing "/", one "/", the path without its
// leading "/".
std::string join_url(std::string_view base_url, std::string_view path);

// True when "/" lists with depth 0 and gives at least one entry.
bool ping(WebDAVAuth const& auth);

// A listing as the command answers it.
struct Listing {
    // The entries of the folder with depth 1 (the folder itself among them, as
    // the server orders them); [] when the listing was refused or given up.
    std::vector<WebDAVEntry> entries;
    // Set when the listing was given up for its limits: why.
    std::optional<std::string> given_up;
};

Listing list(ListFileByWebDAV const& request, ListLimits const& limits = {});

} // namespace corvelin::webdav
