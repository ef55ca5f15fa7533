#pragma once

// The WebDAV probe and listing behind "ping_by_webdav" and
// "list_file_by_webdav": one PROPFIND per call over a fresh HTTP client, the
// answer read into WebDAVEntry values.
//
// Threads: every function blocks for a whole HTTP exchange; call them from a
// worker of the task runtime. Calls share nothing and may run at once.
// Nothing here logs, so neither the password nor a listing reaches a log.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webdav/requests.h"
#include "webdav/webdav_entry.h"

namespace corvelin::webdav {

enum class Depth {
    Zero, // the resource itself
    One,  // the resource and its direct members
};

class WebDAVClient {
public:
    // Keeps the address unchanged (a bad one fails the later request). Basic
    // credentials are used only from a complete pair: a user name (even an
    // empty one) together with a password; otherwise requests carry none.
    static WebDAVClient create(WebDAVAuth const& auth);

    // Lists `path` below the base address. None on any failure: a bad
    // address, no connection, a status other than 2xx, a body that is not a
    // multistatus document, or a response element that does not convert.
    std::optional<std::vector<WebDAVEntry>> list(std::string_view path, Depth depth) const;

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

// The entries of the folder with depth 1 (the folder itself among them, as
// the server orders them); [] on any failure.
std::vector<WebDAVEntry> list(ListFileByWebDAV const& request);

} // namespace corvelin::webdav
