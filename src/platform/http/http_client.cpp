#include "platform/http/http_client.h"

#include "platform/http/curl_handles.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

namespace corvelin::http {

namespace {

using curl::Easy;
using curl::Slist;
using curl::Url;
using CurlText = curl::Text;

void init_curl_once()
{
    curl::init_once();
}

bool needs_escape(unsigned char c)
{
    return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
           c == '{' || c == '|' || c == '}';
}

// Percent-encodes, with upper-case hex digits, the bytes that may not stand
// in a URL's path, query or fragment (spaces, non-ASCII); escapes already
// present are kept. The scheme and authority are left alone.
std::string escape_after_authority(std::string_view text)
{
    auto const scheme_end = text.find("://");
    auto const authority_end =
        scheme_end == std::string_view::npos ? 0 : text.find_first_of("/?#", scheme_end + 3);
    if (authority_end == std::string_view::npos) {
        return std::string(text);
    }
    constexpr char hex[] = "0123456789ABCDEF";
    std::string out(text.substr(0, authority_end));
    for (unsigned char c : text.substr(authority_end)) {
        if (needs_escape(c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Parses and normalises the address, and refuses every scheme but http(s),
// before anything is sent.
Result<std::string, Failure> normalised_url(std::string const& text)
{
    Url url(curl_url());
    if (!url) {
        return Failure{"out of memory"};
    }
    if (curl_url_set(url.get(), CURLUPART_URL, escape_after_authority(text).c_str(), 0) != CURLUE_OK) {
        return Failure{"not a valid URL"};
    }
    char* scheme_raw = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme_raw, 0) != CURLUE_OK) {
        return Failure{"not a valid URL"};
    }
    CurlText scheme(scheme_raw);
    std::string_view const scheme_text(scheme.get());
    if (scheme_text != "http" && scheme_text != "https") {
        return Failure{"unsupported scheme"};
    }
    char* full_raw = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &full_raw, 0) != CURLUE_OK) {
        return Failure{"not a valid URL"};
    }
    CurlText full(full_raw);
    return std::string(full.get());
}

// Where a URL leads: its scheme, host and port, and its path's segments
// percent-decoded ("" segments, from a final "/" or "//", left out).
struct Place {
    std::string scheme;
    std::string host;
    std::string port;
    std::vector<std::string> segments;
};

Result<std::string, Failure> url_part(CURLU* url, CURLUPart part, unsigned int flags = 0)
{
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) {
        return Failure{"not a valid URL"};
    }
    CurlText text(raw);
    return std::string(text.get());
}

std::string lower(std::string text)
{
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Parses with curl, which also removes dot segments written plainly; their
// escaped forms ("%2e%2e") stay segments of their own.
Result<Place, Failure> place_of(CURL* easy, std::string const& text)
{
    Url url(curl_url());
    if (!url) {
        return Failure{"out of memory"};
    }
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return Failure{"not a valid URL"};
    }
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    auto host = url_part(url.get(), CURLUPART_HOST);
    auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto path = url_part(url.get(), CURLUPART_PATH);
    if (!scheme || !host || !port || !path) {
        return Failure{"not a valid URL"};
    }
    Place place{lower(scheme.value()), lower(host.value()), port.value(), {}};
    std::string_view rest(path.value());
    while (!rest.empty()) {
        auto const end = std::min(rest.find('/'), rest.size());
        auto const segment = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (segment.empty()) {
            continue;
        }
        int length = 0;
        CurlText decoded(curl_easy_unescape(easy, segment.data(), static_cast<int>(segment.size()), &length));
        if (!decoded) {
            return Failure{"out of memory"};
        }
        place.segments.emplace_back(decoded.get(), static_cast<std::size_t>(length));
    }
    return place;
}

// A segment that names a member of its folder. One that decodes to "." or
// "..", or holds "/", climbs out of it on a server that decodes the path
// before it removes dot segments. A "\" is an ordinary character of a name
// on most servers ("AC\DC"); on one that takes it as a separator, a "." or
// ".." between backslashes or at either end ("..\x", "x\..") climbs too.
bool plain_segment(std::string const& segment)
{
    if (segment.find('/') != std::string::npos) {
        return false;
    }
    std::string_view rest(segment);
    while (true) {
        auto const end = std::min(rest.find('\\'), rest.size());
        auto const part = rest.substr(0, end);
        if (part == "." || part == "..") {
            return false;
        }
        if (end == rest.size()) {
            return true;
        }
        rest.remove_prefix(end + 1);
    }
}

// The redirect target stays with the request: the same scheme, host and
// port, and the request's path or a path below it.
bool within(Place const& request, Place const& target)
{
    if (target.scheme != request.scheme || target.host != request.host || target.port != request.port) {
        return false;
    }
    if (target.segments.size() < request.segments.size()) {
        return false;
    }
    if (!std::all_of(target.segments.begin(), target.segments.end(), plain_segment)) {
        return false;
    }
    return std::equal(request.segments.begin(), request.segments.end(), target.segments.begin());
}

bool is_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Sink {
    std::string* body;
    std::size_t limit;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool too_large = false;
    bool out_of_time = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    auto const bytes = size * count;
    if (sink->body->size() + bytes > sink->limit) {
        sink->too_large = true;
        return 0; // makes curl stop with a write error
    }
    sink->body->append(data, bytes);
    return bytes;
}

// curl calls this about once a second and on every transfer step.
int check_deadline(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* sink = static_cast<Sink*>(user);
    if (sink->deadline && std::chrono::steady_clock::now() >= *sink->deadline) {
        sink->out_of_time = true;
        return 1; // makes curl stop with "aborted by callback"
    }
    return 0;
}

// One exchange with the options set; a failure tells a limit of the sink
// apart from any other.
Result<void, Failure> perform(CURL* easy, Request const& request, Sink const& sink, char* error_text)
{
    error_text[0] = '\0';
    CURLcode const code = curl_easy_perform(easy);
    if (code == CURLE_OK) {
        return {};
    }
    if (sink.too_large) {
        return Failure{"answer larger than " + std::to_string(request.max_response_bytes) + " bytes",
                       FailureKind::TooLarge};
    }
    if (sink.out_of_time) {
        return Failure{"no whole answer within " + std::to_string(request.time_limit->count()) + " ms",
                       FailureKind::OutOfTime};
    }
    std::string message = curl_easy_strerror(code);
    if (error_text[0] != '\0') {
        message += ": ";
        message += error_text;
    }
    return Failure{std::move(message)};
}

} // namespace

struct HttpClient::Handle {
    Easy easy;
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient, Failure> HttpClient::create()
{
    init_curl_once();
    Easy easy(curl_easy_init());
    if (!easy) {
        return Failure{"cannot create an HTTP handle"};
    }
    return HttpClient(std::make_unique<Handle>(Handle{std::move(easy)}));
}

Result<Response, Failure> HttpClient::send(Request const& request)
{
    auto url = normalised_url(request.url);
    if (!url) {
        return url.error();
    }

    CURL* easy = m_handle->easy.get();
    curl_easy_reset(easy);

    Response response;
    Sink sink{&response.body, request.max_response_bytes};
    if (request.time_limit) {
        sink.deadline = std::chrono::steady_clock::now() + *request.time_limit;
    }
    char error_text[CURL_ERROR_SIZE] = {};

    Slist headers;
    auto add_header = [&headers](std::string const& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) {
            return false;
        }
        (void)headers.release(); // now owned by `grown`
        headers.reset(grown);
        return true;
    };
    for (auto const& [name, value] : request.headers) {
        if (!add_header(name + ": " + value)) {
            return Failure{"out of memory"};
        }
    }
    // Bodies are small and sent at once; no 100-continue round trip.
    if (!add_header("Expect:")) {
        return Failure{"out of memory"};
    }

    curl::use_web_protocols_only(easy);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_limit.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_limit.count()));
    if (request.time_limit) {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &check_deadline);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &sink);
    }

    if (request.method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!request.body.empty()) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }

    if (request.basic_auth) {
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(easy, CURLOPT_USERNAME, request.basic_auth->username.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, request.basic_auth->password.c_str());
    }
    // curl follows no redirect itself: the loop below does, once it has
    // judged where the redirect leads. Credentials never go to another
    // scheme, host or port.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);

    std::optional<Place> requested;
    if (request.redirects == Redirects::FollowWithinPath) {
        auto place = place_of(easy, url.value());
        if (!place) {
            return place.error();
        }
        requested = std::move(place).value();
    }

    std::string current = std::move(url).value();
    for (long followed = 0;; ++followed) {
        curl_easy_setopt(easy, CURLOPT_URL, current.c_str());
        response.body.clear();
        auto outcome = perform(easy, request, sink, error_text);
        if (!outcome) {
            return outcome.error();
        }
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
        char* target = nullptr;
        if (!requested || !is_redirect(response.status) ||
            curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || target == nullptr) {
            break;
        }
        auto const place = place_of(easy, target);
        if (!place || !within(*requested, place.value())) {
            return Failure{"redirect out of the requested folder"};
        }
        if (followed == request.max_redirects) {
            return Failure{"more than " + std::to_string(request.max_redirects) + " redirects"};
        }
        current = target;
    }

    char* content_type = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
        content_type != nullptr) {
        response.content_type = content_type;
    }
    return response;
}

} // namespace corvelin::http
