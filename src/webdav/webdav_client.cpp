#include "webdav/webdav_client.h"

#include "platform/http/http_client.h"
#include "webdav/multistatus.h"

namespace corvelin::webdav {

namespace {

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

std::optional<std::vector<WebDAVEntry>> WebDAVClient::list(std::string_view path, Depth depth) const
{
    http::Request request;
    request.method = "PROPFIND";
    request.url = join_url(m_base_url, path);
    request.headers = {
        {"depth", depth == Depth::Zero ? "0" : "1"},
        {"content-type", "text/xml; charset=\"utf-8\""},
    };
    request.body = std::string(propfind_body);
    if (m_username && m_password) {
        request.basic_auth = http::BasicCredentials{*m_username, *m_password};
    }
    // Servers commonly redirect a folder address without its trailing "/";
    // the HTTP layer follows with the same PROPFIND and keeps the
    // credentials away from any other scheme, host or port.
    request.redirects = http::Redirects::FollowKeepingMethod;

    auto client = http::HttpClient::create();
    auto* ready = std::get_if<http::HttpClient>(&client);
    if (ready == nullptr) {
        return std::nullopt;
    }
    auto outcome = ready->send(request);
    auto const* response = std::get_if<http::Response>(&outcome);
    if (response == nullptr || response->status < 200 || response->status > 299) {
        return std::nullopt;
    }
    auto charset = charset_of(response->content_type);
    return parse_multistatus(response->body, charset.empty() ? "UTF-8" : charset);
}

bool ping(WebDAVAuth const& auth)
{
    auto const entries = WebDAVClient::create(auth).list("/", Depth::Zero);
    return entries && !entries->empty();
}

std::vector<WebDAVEntry> list(ListFileByWebDAV const& request)
{
    auto entries = WebDAVClient::create(request.auth).list(request.path, Depth::One);
    return entries ? std::move(*entries) : std::vector<WebDAVEntry>{};
}

} // namespace corvelin::webdav
