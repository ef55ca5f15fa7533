#pragma once

// Reading a PROPFIND answer (a WebDAV multistatus document) into entries.
// Exposed for the WebDAV client and its tests.

#include <optional>
#include <string_view>
#include <vector>

#include "webdav/webdav_entry.h"

namespace corvelin::webdav {

// Reads an HTTP date in any of the three forms HTTP allows (IMF-fixdate,
// the obsolete RFC 850 form and asctime's form); surrounding white space is
// ignored. Nothing else is a date.
std::optional<Timestamp> parse_http_date(std::string_view text);

// The entries of a multistatus document, in document order. The body is
// decoded in `charset` (the answer's Content-Type charset; pass "UTF-8" when
// it names none). Any element that does not convert fails the whole document:
// a response without a 2xx propstat, a redirect reference, a file without a
// modification date, a date or number that does not read. A document that is
// not a DAV: multistatus fails too; one without responses gives no entries.
std::optional<std::vector<WebDAVEntry>> parse_multistatus(std::string_view body, std::string_view charset);

// The charset parameter of a Content-Type value, unquoted; empty when absent.
std::string charset_of(std::string_view content_type);

} // namespace corvelin::webdav
