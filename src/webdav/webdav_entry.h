#pragma once

// One entry of a WebDAV listing, and its JSON form for the page:
// {"File": {href, last_modified, content_length, content_type, tag}} or
// {"Folder": {href, last_modified, quota_used_bytes, quota_available_bytes, tag}}.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvelin::webdav {

// Whole seconds: HTTP dates carry no fraction, and 64-bit nanoseconds would
// not reach 1601 or 9999, which servers do send.
using Timestamp = std::chrono::sys_seconds;

struct WebDAVFile {
    std::string href; // as the server wrote it, percent-encoding kept
    Timestamp last_modified;
    std::int64_t content_length = 0;
    std::string content_type;
    std::optional<std::string> tag; // the entity tag, quotes kept

    bool operator==(WebDAVFile const&) const = default;
};

struct WebDAVFolder {
    std::string href;
    Timestamp last_modified; // the Unix epoch when the server gives none
    std::optional<std::int64_t> quota_used_bytes;
    std::optional<std::int64_t> quota_available_bytes;
    std::optional<std::string> tag;

    bool operator==(WebDAVFolder const&) const = default;
};

using WebDAVEntry = std::variant<WebDAVFile, WebDAVFolder>;

// RFC 3339 in UTC ending in "Z"; a fraction of a second (below one second)
// only when it is not zero, with 3, 6 or 9 digits, the fewest that hold it exactly.
std::string format_rfc3339_utc(Timestamp, std::chrono::nanoseconds fraction = {});

nlohmann::ordered_json to_json_value(WebDAVEntry const&);
// A compact JSON array, keys in declaration order, absent values as null.
std::string to_json_text(std::vector<WebDAVEntry> const&);

} // namespace corvelin::webdav
