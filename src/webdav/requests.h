#pragma once

// What the front end asks of a WebDAV server: the server and its login, and a
// folder to list.

#include <optional>
#include <string>

namespace corvelin::webdav {

struct WebDAVAuth {
    std::string url;
    std::optional<std::string> username;
    std::optional<std::string> password;

    bool operator==(WebDAVAuth const&) const = default;
};

struct ListFileByWebDAV {
    std::string path;
    WebDAVAuth auth;

    bool operator==(ListFileByWebDAV const&) const = default;
};

} // namespace corvelin::webdav
