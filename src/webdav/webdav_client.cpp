/*
 * Lists a WebDAV folder with one PROPFIND per call. The client holds a base address and optional
 * credentials. list joins the address with the path, sends an allprop request at the chosen depth,
 * sorts transport failures into Refused or GivenUp, and reads a 2xx body as a multistatus
 * document. ping and the free list function each build a fresh client from a WebDAVAuth. ping asks
 * for "/" at depth 0. list asks for depth 1 and reduces any failure to a Listing.
 */
#include "webdav/webdav_client.h"

#include "platform/http/http_client.h"
#include "webdav/multistatus.h"

namespace corvelin::webdav {

namespace {

// Asks for every property the server keeps, so one request yields dates, sizes, types and tags for
// each entry.
constexpr std::string_view propfind_body = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
                                           "<D:propfind xmlns:D=\"DAV:\">\n"
                                           "  <D:allprop/>\n"
                                           "</D:propfind>\n";

} // namespace

WebDAVClient::WebDAVClient(std::string base_url, std::optional<std::string> username,
                           std::optional<std::string> password)
    : m_base_url(std::move(base_url)), m_username(std::move(username)), m_password(std::move(password))
{}

WebDAVClient WebDAVClient::create(WebDAVAuth const& auth)
{
    return WebDAVClient(auth.url, auth.username, auth.password);
}

std::string join_url(std::string_view base_url, std::string_view path)
{
    while (!base_url.empty() && base_url.back() == '/') {
        base_url.remove_suffix(1);
    }
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    std::string url(base_url);
    url += '/';
    url += path;
    return url;
}

Result<std::vector<WebDAVEntry>, ListFailure> WebDAVClient::list(std::string_view path, Depth depth,
                                                                 ListLimits const& limits) const
{
    http::Request request;
    request.method = "PROPFIND";
    request.url = join_url(m_base_url, path);
    request.headers = {
        {"depth", depth == Depth::Zero ? "0" : "1"},
        {"content-type", "text/xml; charset=\"utf-8\""},
    };
    request.body = std::string(propfind_body);
    // Credentials are attached only when both halves are present. A user name without a password
    // sends no authorization at all.
    if (m_username && m_password) {
        request.basic_auth = http::BasicCredentials{*m_username, *m_password};
    }
    // Servers commonly redirect a folder address without its trailing "/";
    // the HTTP layer follows that with the same PROPFIND, and only a redirect
    // to the folder asked for or below it on the same server: one that
    // climbs out of it or leads to another server fails the listing.
    request.redirects = http::Redirects::FollowWithinPath;
    request.max_response_bytes = limits.max_answer_bytes;
    request.time_limit = limits.time_limit;

    auto client = http::HttpClient::create();
    if (!client) {
        return ListFailure{ListFailure::Kind::Refused, client.error().message};
    }
    auto outcome = client.value().send(request);
    if (!outcome) {
        auto const& failure = outcome.error();
        // Only FailureKind::Other is reported as Refused. Every other kind of HTTP failure is
        // reported as GivenUp, which the free list below turns into a reason for the page.
        auto kind = failure.kind == http::FailureKind::Other ? ListFailure::Kind::Refused
                                                             : ListFailure::Kind::GivenUp;
        return ListFailure{kind, failure.message};
    }
    auto& response = outcome.value();
    // Any status outside 200..299 is refused, including a 207 answer that the HTTP layer did not
    // deliver as such.
    if (response.status < 200 || response.status > 299) {
        return ListFailure{ListFailure::Kind::Refused, "status " + std::to_string(response.status)};
    }
    auto charset = charset_of(response.content_type);
    // Content-Type without a charset parameter falls back to UTF-8, as parse_multistatus requires
    // a named charset.
    auto entries = parse_multistatus(response.body, charset.empty() ? "UTF-8" : charset);
    if (!entries) {
        return ListFailure{ListFailure::Kind::Refused, "not a multistatus answer"};
    }
    return std::move(*entries);
}

bool ping(WebDAVAuth const& auth)
{
    auto const outcome = WebDAVClient::create(auth).list("/", Depth::Zero);
    // A failed exchange and a multistatus without any response both count as unreachable.
    return outcome && !outcome.value().empty();
}

Listing list(ListFileByWebDAV const& request, ListLimits const& limits)
{
    auto outcome = WebDAVClient::create(request.auth).list(request.path, Depth::One, limits);
    if (outcome) {
        return Listing{std::move(outcome).value(), std::nullopt};
    }
    auto const& failure = outcome.error();
    // Only a listing that went past its limits carries a reason. A refused listing returns an
    // empty Listing with given_up unset.
    if (failure.kind == ListFailure::Kind::GivenUp) {
        return Listing{{}, "WebDAV listing given up: " + failure.message};
    }
    return Listing{};
}

} // namespace corvelin::webdav
