/*
 * Parses a URI into its lower-cased scheme and host with GLib, and asks GIO to open a URI with the
 * desktop's default handler for it. Both functions take ownership of GLib's error out-parameter,
 * so it is freed on every return path. parse_uri drops the parse error; launch_default_for_uri
 * puts its message into the returned Error.
 */
#include "platform/desktop/uri_launcher.h"

#include <gio/gio.h>

#include <algorithm>
#include <memory>

namespace corvelin::desktop {
namespace {

struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
struct UriDeleter {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};

} // namespace

std::optional<UriParts> parse_uri(std::string const& text)
{
    GError* raw = nullptr;
    std::unique_ptr<GUri, UriDeleter> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &raw));
    std::unique_ptr<GError, ErrorDeleter> error(raw);
    // A text GLib cannot parse, such as a relative "x/y", gives nothing.
    if (!uri)
        return std::nullopt;
    UriParts parts;
    parts.scheme = g_uri_get_scheme(uri.get());
    // The cast to unsigned char keeps tolower defined for bytes above 127; "HTTPS" becomes
    // "https".
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A URI without an authority, such as "mailto:a", has no host and leaves host empty.
    if (auto const* host = g_uri_get_host(uri.get()))
        parts.host = host;
    return parts;
}

Result<void> launch_default_for_uri(std::string const& uri)
{
    GError* raw = nullptr;
    bool launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
    std::unique_ptr<GError, ErrorDeleter> error(raw);
    if (!launched)
        return Error{std::string("no application could open the link: ") +
                     (error && error->message ? error->message : "unknown failure")};
    return {};
}

} // namespace corvelin::desktop
