/*
 * Turns page requests into native HTTP transfers and hands their results back in steps. The fetch
 * command checks the arguments and, when asked to, the URL against the call's allow and deny
 * patterns, then starts the transfer and stores it in a FetchTable under a new numeric id.
 * fetch_send waits for the head, fetch_read_body for the next body chunk, and either cancel
 * command ends the transfer. All commands of every plugin registered here share one table, kept in
 * the ServiceHost state, together with one cookie jar. An entry leaves the table when its body is
 * read to the end, when a head or chunk fails, or when it is cancelled.
 */
#include "app/services/http.h"

#include "app/services/service_host.h"
#include "platform/json/json_text.h"

#include "platform/http/http_fetch.h"
#include "platform/log/log.h"
#include "util/base64.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>

namespace corvelin::app {
namespace {

using nlohmann::json;

// Pages take whole answers into their memory; one larger than this (no
// catalogue, drive or cover answer comes near it) is broken off with an error
// instead of being read on.
constexpr std::size_t max_answer_bytes = std::size_t{16} << 20;

// '*' matches any run of characters (also none); everything else itself.
bool glob_match(std::string_view pattern, std::string_view text)
{
    // Only the latest '*' is remembered. On a mismatch the text resumes one character after where
    // that star began matching, so the star swallows one more character. Example: "a*c" against
    // "abc": 'a' matches, the star is recorded at t=1, 'c' fails against 'b', the retry resumes at
    // t=2, 'c' matches, and the result is true.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left at the end of the pattern match the empty rest of the text.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::string lower(std::string text)
{
    // Going through unsigned char keeps bytes above 127 valid arguments for std::tolower.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool pattern_matches(std::string_view pattern, http::UrlParts const& url)
{
    auto scheme_end = pattern.find("://");
    if (scheme_end == std::string_view::npos)
        return false;
    auto scheme = pattern.substr(0, scheme_end);
    auto rest = pattern.substr(scheme_end + 3);
    auto path_start = rest.find('/');
    auto authority = rest.substr(0, path_start);
    auto path = path_start == std::string_view::npos ? std::string_view("*") : rest.substr(path_start);
    auto colon = authority.rfind(':');
    auto host = authority.substr(0, colon);
    std::string port = colon == std::string_view::npos ? std::string(url.scheme == "https" ? "443" : "80")
                                                       : std::string(authority.substr(colon + 1));
    return glob_match(lower(std::string(scheme)), url.scheme) &&
           glob_match(lower(std::string(host)), lower(url.host)) &&
           glob_match(port, std::to_string(url.port)) && glob_match(path, url.path);
}

bool any_entry_matches(std::string const& entries_json, http::UrlParts const& url)
{
    // Parsing is done without exceptions. A text that is not a JSON array matches nothing.
    auto entries = json::parse(entries_json, nullptr, false);
    if (!entries.is_array())
        return false;
    for (auto const& entry : entries) {
        // An entry is either an object carrying "url" or a bare value. Values that are not strings
        // are skipped.
        auto const* pattern = entry.is_object() && entry.contains("url") ? &entry["url"] : &entry;
        if (pattern->is_string() && pattern_matches(pattern->get<std::string>(), url))
            return true;
    }
    return false;
}

json headers_json(std::vector<std::pair<std::string, std::string>> const& headers)
{
    // Each header is written as a [name, value] pair in arrival order, so repeated names survive.
    json out = json::array();
    for (auto const& [name, value] : headers)
        out.push_back(json::array({name, value}));
    return out;
}

// Header names and values may not carry line breaks: they would split the
// request into headers the page never asked for.
bool is_clean_header(std::string const& text)
{
    return text.find_first_of("\r\n") == std::string::npos;
}

Result<http::FetchRequest> request_from(json const& args)
{
    // The fields may sit under "clientConfig" or directly in the arguments.
    auto const& config = args.contains("clientConfig") ? args["clientConfig"] : args;
    if (!config.is_object())
        return Error{"clientConfig must be an object"};
    http::FetchRequest request;
    auto method = config.value("method", json("GET"));
    auto url = config.value("url", json());
    if (!method.is_string() || !url.is_string())
        return Error{"method and url must be texts"};
    request.method = method.get<std::string>();
    std::transform(request.method.begin(), request.method.end(), request.method.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    // After upper-casing, the method may hold only letters, digits, '-' and '_'. An empty method
    // is refused.
    if (request.method.empty() ||
        !std::all_of(request.method.begin(), request.method.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }))
        return Error{"invalid method"};
    request.url = url.get<std::string>();

    auto add_header = [&](json const& name, json const& value) -> bool {
        if (!name.is_string() || !value.is_string())
            return false;
        auto name_text = name.get<std::string>();
        auto value_text = value.get<std::string>();
        // A name must be non-empty and free of ':', because a colon would move the split between
        // name and value. Neither name nor value may hold CR or LF.
        if (name_text.empty() || !is_clean_header(name_text) || !is_clean_header(value_text) ||
            name_text.find(':') != std::string::npos)
            return false;
        request.headers.emplace_back(std::move(name_text), std::move(value_text));
        return true;
    };
    // A null "headers" counts as absent. With `ok && ...`, the first bad entry stops further
    // headers from being added, and any bad entry fails the whole request.
    if (auto it = config.find("headers"); it != config.end() && !it->is_null()) {
        bool ok = true;
        if (it->is_array()) {
            for (auto const& pair : *it)
                ok = ok && pair.is_array() && pair.size() == 2 && add_header(pair[0], pair[1]);
        } else if (it->is_object()) {
            for (auto const& [name, value] : it->items())
                ok = ok && add_header(json(name), value);
        } else {
            ok = false;
        }
        if (!ok)
            return Error{"invalid headers"};
    }

    if (auto it = config.find("data"); it != config.end() && !it->is_null()) {
        if (it->is_string()) {
            // A text body is taken byte for byte as the JSON string's UTF-8.
            request.body = it->get<std::string>();
        } else if (it->is_array()) {
            std::string bytes;
            for (auto const& byte : *it) {
                // Negative and fractional numbers are not unsigned, so they are refused along with
                // values above 255. Example: [72, 105] becomes the two-byte body "Hi".
                if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255)
                    return Error{"data must hold byte values"};
                bytes.push_back(static_cast<char>(byte.get<std::uint64_t>()));
            }
            request.body = std::move(bytes);
        } else {
            return Error{"data must be a text or an array of bytes"};
        }
    }

    auto redirect = config.value("redirect", json("follow"));
    // A value that is not a string equals none of the three words and ends in the error.
    if (redirect == "follow")
        request.redirect = http::RedirectMode::Follow;
    else if (redirect == "manual")
        request.redirect = http::RedirectMode::Manual;
    else if (redirect == "error")
        request.redirect = http::RedirectMode::Error;
    else
        return Error{"redirect must be \"follow\", \"manual\" or \"error\""};
    if (auto it = config.find("maxRedirections"); it != config.end() && !it->is_null()) {
        if (!it->is_number_unsigned())
            return Error{"maxRedirections must be a count"};
        // Larger counts are clamped to 1000.
        request.max_redirects = static_cast<long>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1000));
    }
    if (auto it = config.find("connectTimeout"); it != config.end() && !it->is_null()) {
        if (!it->is_number_unsigned())
            return Error{"connectTimeout must be milliseconds"};
        // Clamped to 3,600,000 ms, one hour.
        request.connect_timeout_ms =
            static_cast<long>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 3'600'000));
    }
    return request;
}

// The requests of all windows, by id; shared by the HTTP and cross-origin
// fetch commands.
class FetchTable {
public:
    // The cookie file is only remembered here. The jar is opened on first use.
    explicit FetchTable(std::filesystem::path cookie_file) : m_cookie_file(std::move(cookie_file)) {}

    std::shared_ptr<http::CookieJar> jar()
    {
        std::lock_guard lock(m_mutex);
        // If creation fails, a warning is logged and null is returned. m_jar stays null, so the
        // next call tries again.
        if (!m_jar) {
            auto made = http::CookieJar::create(m_cookie_file);
            if (made)
                m_jar = std::move(made).value();
            else
                log::warn(log::target::host, "cookies not kept: " + made.error().message);
        }
        return m_jar;
    }

    std::uint64_t add(std::shared_ptr<http::Fetch> fetch)
    {
        std::lock_guard lock(m_mutex);
        // Ids start at 1 and only grow, so one table never hands out the same id twice.
        auto id = ++m_last_id;
        m_fetches.emplace(id, std::move(fetch));
        return id;
    }
    std::shared_ptr<http::Fetch> find(std::uint64_t id)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_fetches.find(id);
        return it == m_fetches.end() ? nullptr : it->second;
    }
    // Unlike find, take removes the entry. Whoever gets it decides its end, and later calls with
    // that id see no request.
    std::shared_ptr<http::Fetch> take(std::uint64_t id)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_fetches.find(id);
        if (it == m_fetches.end())
            return nullptr;
        auto fetch = std::move(it->second);
        m_fetches.erase(it);
        return fetch;
    }

private:
    std::filesystem::path m_cookie_file;
    std::mutex m_mutex;
    std::shared_ptr<http::CookieJar> m_jar;                          // Protected by m_mutex
    std::uint64_t m_last_id = 0;                                     // Protected by m_mutex
    std::map<std::uint64_t, std::shared_ptr<http::Fetch>> m_fetches; // Protected by m_mutex
};

std::shared_ptr<FetchTable> table_of(ServiceHost& app)
{
    // Returns the table already managed by the host, or creates one with its cookie file in the
    // data folder.
    if (auto table = app.state<FetchTable>())
        return table;
    app.manage(std::make_shared<FetchTable>(app.paths().data / ".cookies"));
    return app.state<FetchTable>();
}

std::optional<std::uint64_t> rid_of(std::string const& args_json)
{
    // Anything but an object with an unsigned "rid" yields no id. The callers answer that with
    // "unknown request id".
    auto args = json::parse(args_json, nullptr, false);
    if (!args.is_object())
        return std::nullopt;
    auto rid = args.value("rid", json());
    if (!rid.is_number_unsigned())
        return std::nullopt;
    return rid.get<std::uint64_t>();
}

void reject_text(CommandAnswer& answer, std::string const& message)
{
    answer.reject(json_string_text(message));
}

} // namespace

bool url_in_scope(std::string const& url, std::vector<Scope> const& scopes)
{
    auto parts = http::parse_http_url(url);
    if (!parts)
        return false;
    // A matching deny entry in any scope decides at once, even when an earlier scope allowed the
    // URL. Without scopes, or without a matching allow entry, the result is false, as it is for a
    // URL that parse_http_url refuses.
    bool allowed = false;
    for (auto const& scope : scopes) {
        if (any_entry_matches(scope.deny_json, *parts))
            return false;
        allowed = allowed || any_entry_matches(scope.allow_json, *parts);
    }
    return allowed;
}

void register_fetch_commands(ServiceHost& app, std::string const& plugin, UrlScopeCheck check)
{
    auto table = table_of(app);
    auto const prefix = "plugin:" + plugin + "|";

    app.plugins().add(prefix + "fetch", [table, check](PluginCall call) {
        // The answer is used by reference and only before this handler returns, because every path
        // here answers synchronously.
        auto& answer = *call.call.answer;
        auto args = json::parse(call.call.args_json, nullptr, false);
        if (!args.is_object())
            return reject_text(answer, "arguments must be an object");
        auto request = request_from(args);
        if (!request)
            return reject_text(answer, request.error().message);
        auto& fetch_request = request.value();
        if (!http::parse_http_url(fetch_request.url))
            return reject_text(answer, "only http and https URLs can be fetched");
        if (check == UrlScopeCheck::Checked && !url_in_scope(fetch_request.url, call.scopes))
            return reject_text(answer, "url not allowed on the configured scope: " + fetch_request.url);
        // The body limit is forced here whatever the page asked for.
        fetch_request.max_body_bytes = max_answer_bytes;
        auto started = http::Fetch::start(std::move(fetch_request), table->jar());
        if (!started)
            return reject_text(answer, started.error().message);
        // The id is sent as a bare JSON number.
        answer.resolve(std::to_string(table->add(std::move(started).value())));
    });

    app.plugins().add(prefix + "fetch_send", [table](PluginCall call) {
        // The answer is held by shared_ptr because the callback may fire later on a transfer
        // thread.
        auto answer = call.call.answer;
        auto rid = rid_of(call.call.args_json);
        auto fetch = rid ? table->find(*rid) : nullptr;
        if (!fetch)
            return reject_text(*answer, "unknown request id");
        // A failed head removes the request. A good head leaves it in the table so its body can
        // still be read.
        fetch->on_head([answer, table, id = *rid](Result<http::FetchHead, http::FetchFailure> head) {
            if (!head) {
                table->take(id);
                return reject_text(*answer, head.error().message);
            }
            auto const& got = head.value();
            answer->resolve(json_text(json{{"status", got.status},
                                           {"statusText", got.status_text},
                                           {"headers", headers_json(got.headers)},
                                           {"url", got.url},
                                           {"rid", id}}));
        });
    });

    app.plugins().add(prefix + "fetch_read_body", [table](PluginCall call) {
        auto answer = call.call.answer;
        auto rid = rid_of(call.call.args_json);
        auto fetch = rid ? table->find(*rid) : nullptr;
        if (!fetch)
            return reject_text(*answer, "unknown request id");
        fetch->on_chunk([answer, table, id = *rid](Result<http::FetchChunk, http::FetchFailure> chunk) {
            if (!chunk) {
                table->take(id);
                return reject_text(*answer, chunk.error().message);
            }
            auto const& got = chunk.value();
            // The last chunk removes the request before the page is answered, so it ends with a
            // done chunk as well as with a failure.
            if (got.done)
                table->take(id);
            // Each chunk's bytes are sent as one Base64 text.
            answer->resolve(json_text(json{{"data", util::to_base64(got.bytes)}, {"done", got.done}}));
        });
    });

    // Both cancel commands share this handler. Only a missing or malformed rid rejects; a
    // well-formed id that is already gone still answers null.
    auto cancel = [table](PluginCall call) {
        auto rid = rid_of(call.call.args_json);
        if (!rid)
            return reject_text(*call.call.answer, "unknown request id");
        if (auto fetch = table->take(*rid))
            fetch->cancel();
        call.call.answer->resolve("null");
    };
    app.plugins().add(prefix + "fetch_cancel", cancel);
    app.plugins().add(prefix + "fetch_cancel_body", cancel);
}

void register_http_plugin(ServiceHost& app)
{
    // A failed libsodium start is only logged. The commands are registered anyway.
    if (sodium_init() < 0)
        log::warn(log::target::host, "libsodium could not start");
    register_fetch_commands(app, "http", UrlScopeCheck::Checked);
}

} // namespace corvelin::app
