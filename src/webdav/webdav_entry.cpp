/*
 * Formats timestamps as RFC 3339 UTC text and turns listing entries into ordered JSON.
 * to_json_text builds one array by calling to_json_value per entry. to_json_value wraps each
 * entry's fields under a single "File" or "Folder" key. Dates go through format_rfc3339_utc, and
 * optional fields through or_null.
 */
#include "webdav/webdav_entry.h"

#include "platform/json/json_text.h"

#include <cstdio>

namespace corvelin::webdav {

std::string format_rfc3339_utc(Timestamp time, std::chrono::nanoseconds fraction)
{
    using namespace std::chrono;
    // floor rather than a plain cast keeps the time of day non-negative for instants before 1970,
    // so hh_mm_ss always sees 0..86399 seconds.
    auto const day = floor<days>(time);
    year_month_day const date{day};
    hh_mm_ss const clock{time - day};
    // Only the part below one second is kept. For example, 1'250'000 ns is not a whole number of
    // milliseconds but is of microseconds, so it prints ".001250".
    auto const nanos = fraction.count() % 1'000'000'000;

    // The longest output, a four-digit year with nine fraction digits, is 29 characters, well
    // inside 64.
    char text[64];
    int length =
        std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                      static_cast<int>(clock.seconds().count()));
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            length += std::snprintf(text + length, sizeof text - length, ".%03lld",
                                    static_cast<long long>(nanos / 1'000'000));
        } else if (nanos % 1'000 == 0) {
            length += std::snprintf(text + length, sizeof text - length, ".%06lld",
                                    static_cast<long long>(nanos / 1'000));
        } else {
            length +=
                std::snprintf(text + length, sizeof text - length, ".%09lld", static_cast<long long>(nanos));
        }
    }
    // The "Z" is appended outside the buffer, so it is never counted in length.
    return std::string(text, length) + "Z";
}

namespace {

// Turns an empty optional into JSON null, so absent values keep their key instead of being
// dropped.
template <class T> nlohmann::ordered_json or_null(std::optional<T> const& value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

} // namespace

nlohmann::ordered_json to_json_value(WebDAVEntry const& entry)
{
    // Fields are gathered in insertion order into one object and then moved under the single
    // variant key, so the key order matches the header's description.
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (auto const* file = std::get_if<WebDAVFile>(&entry)) {
        fields["href"] = file->href;
        fields["last_modified"] = format_rfc3339_utc(file->last_modified);
        fields["content_length"] = file->content_length;
        fields["content_type"] = file->content_type;
        fields["tag"] = or_null(file->tag);
        out["File"] = std::move(fields);
    } else {
        auto const& folder = std::get<WebDAVFolder>(entry);
        fields["href"] = folder.href;
        fields["last_modified"] = format_rfc3339_utc(folder.last_modified);
        fields["quota_used_bytes"] = or_null(folder.quota_used_bytes);
        fields["quota_available_bytes"] = or_null(folder.quota_available_bytes);
        fields["tag"] = or_null(folder.tag);
        out["Folder"] = std::move(fields);
    }
    return out;
}

std::string to_json_text(std::vector<WebDAVEntry> const& entries)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto const& entry : entries) {
        out.push_back(to_json_value(entry));
    }
    // Texts come from a parsed XML document and are UTF-8 already; replacing
    // bad bytes only guards the writer against throwing.
    return json_text(out);
}

} // namespace corvelin::webdav
