/*
 * Turns a WebDAV multistatus body into file and folder entries, and parses HTTP dates and
 * Content-Type charsets for it. parse_multistatus streams the body with libxml2's text reader,
 * refuses any DTD and requires a DAV: multistatus root. It expands each DAV: response child into a
 * node tree, which convert_response reads through the dav_child helpers. Dates go through
 * parse_http_date, which tries three HTTP date forms in turn with a Cursor. An entry that cannot
 * be converted fails the whole listing.
 */
#include "webdav/multistatus.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

namespace corvelin::webdav {

namespace {

// ---- HTTP dates ----

constexpr std::array<std::string_view, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Day names are tested only for a match; "Mon" at index 0 still counts because the optional, not
// its value, is tested.
constexpr std::array<std::string_view, 7> short_day_names{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> long_day_names{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                         "Friday", "Saturday", "Sunday"};

// Only ASCII space, tab, CR and LF count; any other whitespace is kept.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// A cursor over the date text; every step either consumes what it expects or fails.
class Cursor {
public:
    explicit Cursor(std::string_view text) : m_text(text) {}

    // On a mismatch nothing is consumed, so one_of can try the next name from the same place.
    bool literal(std::string_view expected)
    {
        if (m_text.substr(0, expected.size()) != expected) {
            return false;
        }
        m_text.remove_prefix(expected.size());
        return true;
    }

    // Returns the position of the first matching name, which for month_names is the month minus
    // one ("Nov" gives 10).
    template <std::size_t N> std::optional<int> one_of(std::array<std::string_view, N> const& names)
    {
        for (std::size_t index = 0; index < N; ++index) {
            // Longer names first would matter only if one were a prefix of another; none is.
            if (literal(names[index])) {
                return static_cast<int>(index);
            }
        }
        return std::nullopt;
    }

    // Reads exactly count ASCII digits, with no sign, and leaves the cursor in place on failure.
    // For example, digits(2) on "06 Nov" gives 6 and leaves " Nov".
    std::optional<int> digits(std::size_t count)
    {
        if (m_text.size() < count) {
            return std::nullopt;
        }
        int value = 0;
        for (std::size_t index = 0; index < count; ++index) {
            char const c = m_text[index];
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        m_text.remove_prefix(count);
        return value;
    }

    bool done() const { return m_text.empty(); }

private:
    std::string_view m_text;
};

struct Clock {
    int hour;
    int minute;
    int second;
};

std::optional<Clock> read_clock(Cursor& cursor)
{
    auto const hour = cursor.digits(2);
    if (!hour || !cursor.literal(":")) {
        return std::nullopt;
    }
    auto const minute = cursor.digits(2);
    if (!minute || !cursor.literal(":")) {
        return std::nullopt;
    }
    auto const second = cursor.digits(2);
    // Seconds above 59 are refused, so "23:59:60" does not parse.
    if (!second || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    return Clock{*hour, *minute, *second};
}

// month_index is zero-based. year_month_day::ok rejects impossible dates such as 31 Feb or day 00,
// and the clock is added to midnight of that day in sys_days.
std::optional<Timestamp> to_timestamp(int year, int month_index, int day, Clock clock)
{
    using namespace std::chrono;
    year_month_day const date{std::chrono::year{year},
                              std::chrono::month{static_cast<unsigned>(month_index + 1)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok()) {
        return std::nullopt;
    }
    return Timestamp{sys_days{date} + hours{clock.hour} + minutes{clock.minute} + seconds{clock.second}};
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Timestamp> imf_fixdate(std::string_view text)
{
    // Every part must match exactly, with single separators, a two-digit day and a four-digit
    // year, and nothing may follow " GMT".
    Cursor cursor(text);
    if (!cursor.one_of(short_day_names) || !cursor.literal(", ")) {
        return std::nullopt;
    }
    auto const day = cursor.digits(2);
    if (!day || !cursor.literal(" ")) {
        return std::nullopt;
    }
    auto const month = cursor.one_of(month_names);
    if (!month || !cursor.literal(" ")) {
        return std::nullopt;
    }
    auto const year = cursor.digits(4);
    if (!year || !cursor.literal(" ")) {
        return std::nullopt;
    }
    auto const clock = read_clock(cursor);
    if (!clock || !cursor.literal(" GMT") || !cursor.done()) {
        return std::nullopt;
    }
    return to_timestamp(*year, *month, *day, *clock);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Timestamp> rfc850_date(std::string_view text)
{
    Cursor cursor(text);
    if (!cursor.one_of(long_day_names) || !cursor.literal(", ")) {
        return std::nullopt;
    }
    auto const day = cursor.digits(2);
    if (!day || !cursor.literal("-")) {
        return std::nullopt;
    }
    auto const month = cursor.one_of(month_names);
    if (!month || !cursor.literal("-")) {
        return std::nullopt;
    }
    // For example, "06-Nov-94" gives 1994 and "06-Nov-05" gives 2005.
    auto const short_year = cursor.digits(2);
    if (!short_year || !cursor.literal(" ")) {
        return std::nullopt;
    }
    auto const clock = read_clock(cursor);
    if (!clock || !cursor.literal(" GMT") || !cursor.done()) {
        return std::nullopt;
    }
    // Two-digit years: 70..99 are the 1900s, the rest the 2000s.
    int const year = *short_year >= 70 ? 1900 + *short_year : 2000 + *short_year;
    return to_timestamp(year, *month, *day, *clock);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Timestamp> asctime_date(std::string_view text)
{
    Cursor cursor(text);
    if (!cursor.one_of(short_day_names) || !cursor.literal(" ")) {
        return std::nullopt;
    }
    auto const month = cursor.one_of(month_names);
    if (!month || !cursor.literal(" ")) {
        return std::nullopt;
    }
    // asctime pads a one-digit day with a space: "Nov  6" takes the extra space and one digit,
    // while "Nov 16" takes two digits.
    std::optional<int> day;
    if (cursor.literal(" ")) {
        day = cursor.digits(1);
    } else {
        day = cursor.digits(2);
    }
    if (!day || !cursor.literal(" ")) {
        return std::nullopt;
    }
    auto const clock = read_clock(cursor);
    if (!clock || !cursor.literal(" ")) {
        return std::nullopt;
    }
    auto const year = cursor.digits(4);
    if (!year || !cursor.done()) {
        return std::nullopt;
    }
    return to_timestamp(*year, *month, *day, *clock);
}

// from_chars does not take a leading '+', so one is stripped here, but "+-5" must not slip through
// as -5. Out-of-range values, trailing text and empty input give none; for example, " +42 " gives
// 42.
std::optional<std::int64_t> parse_integer(std::string_view text)
{
    text = trimmed(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// ---- The multistatus document ----

constexpr char const* dav_namespace = "DAV:";

struct ReaderDeleter {
    void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};
struct XmlTextDeleter {
    void operator()(xmlChar* text) const { xmlFree(text); }
};

// The element must be in the namespace "DAV:" exactly. Its prefix does not matter, and an element
// in no namespace never matches.
bool is_dav(xmlNode const* node, char const* local_name)
{
    return node != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
           node->ns->href != nullptr &&
           std::strcmp(reinterpret_cast<char const*>(node->ns->href), dav_namespace) == 0 &&
           std::strcmp(reinterpret_cast<char const*>(node->name), local_name) == 0;
}

// Only direct children are searched and the first match wins. A null parent gives null, so lookups
// can chain through a missing element.
xmlNode* dav_child(xmlNode const* parent, char const* local_name)
{
    if (parent == nullptr) {
        return nullptr;
    }
    for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (is_dav(child, local_name)) {
            return child;
        }
    }
    return nullptr;
}

// xmlNodeGetContent joins all descendant text, and the deleter frees the buffer with xmlFree; a
// null result gives an empty string.
std::string text_of(xmlNode const* node)
{
    std::unique_ptr<xmlChar, XmlTextDeleter> content(xmlNodeGetContent(node));
    return content ? std::string(reinterpret_cast<char const*>(content.get())) : std::string();
}

// "HTTP/1.1 200 OK": the second word must be a three-digit 2xx code.
bool is_success_status(std::string_view line)
{
    line = trimmed(line);
    auto const gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) {
        return false;
    }
    // "HTTP/1.1 200 OK" splits after "HTTP/1.1", and the rest "200 OK" yields code "200";
    // "HTTP/1.1 404 Not Found" fails.
    auto rest = trimmed(line.substr(gap));
    auto const code = rest.substr(0, rest.find_first_of(" \t"));
    return code.size() == 3 && code[0] == '2' && code[1] >= '0' && code[1] <= '9' && code[2] >= '0' &&
           code[2] <= '9';
}

// A response may hold several propstats, for example 200 for found properties and 404 for missing
// ones. Only the first whose status is 2xx is read.
xmlNode* first_success_propstat(xmlNode const* response)
{
    for (xmlNode* child = response->children; child != nullptr; child = child->next) {
        if (is_dav(child, "propstat")) {
            xmlNode const* status = dav_child(child, "status");
            if (status != nullptr && is_success_status(text_of(status))) {
                return child;
            }
        }
    }
    return nullptr;
}

// An optional property: absent gives none, present but unreadable fails.
struct OptionalInteger {
    bool ok = true;
    std::optional<std::int64_t> value;
};

// An absent property gives ok with no value; text such as "abc" gives not ok, which fails the
// whole entry.
OptionalInteger integer_property(xmlNode const* prop, char const* name)
{
    xmlNode const* node = dav_child(prop, name);
    if (node == nullptr) {
        return {};
    }
    auto value = parse_integer(text_of(node));
    return value ? OptionalInteger{true, value} : OptionalInteger{false, std::nullopt};
}

std::optional<std::string> text_property(xmlNode const* prop, char const* name)
{
    xmlNode const* node = dav_child(prop, name);
    if (node == nullptr) {
        return std::nullopt;
    }
    return text_of(node);
}

// Returns none, failing the listing, when the href or a 2xx propstat is missing, when
// getlastmodified is present but unreadable, or when an integer property does not parse. A missing
// prop leaves prop and resource_type null, so every lookup below finds nothing.
std::optional<WebDAVEntry> convert_response(xmlNode const* response)
{
    xmlNode const* href = dav_child(response, "href");
    if (href == nullptr) {
        return std::nullopt;
    }
    xmlNode const* propstat = first_success_propstat(response);
    if (propstat == nullptr) {
        return std::nullopt;
    }
    xmlNode const* prop = dav_child(propstat, "prop");
    xmlNode const* resource_type = dav_child(prop, "resourcetype");

    std::optional<Timestamp> modified;
    if (xmlNode const* node = dav_child(prop, "getlastmodified")) {
        modified = parse_http_date(text_of(node));
        if (!modified) {
            return std::nullopt;
        }
    }
    auto tag = text_property(prop, "getetag");

    // A folder without a modification time takes the epoch; the quota values stay optional.
    if (dav_child(resource_type, "collection") != nullptr) {
        auto const used = integer_property(prop, "quota-used-bytes");
        auto const available = integer_property(prop, "quota-available-bytes");
        if (!used.ok || !available.ok) {
            return std::nullopt;
        }
        return WebDAVFolder{text_of(href), modified.value_or(Timestamp{}), used.value, available.value,
                            std::move(tag)};
    }
    // A redirect reference is neither a file nor a folder; it cannot be listed.
    if (dav_child(resource_type, "redirectref") != nullptr ||
        dav_child(resource_type, "redirect-lifetime") != nullptr) {
        return std::nullopt;
    }
    // Unlike a folder, a file needs a modification time. A missing content length counts as 0 and
    // a missing content type as empty.
    if (!modified) {
        return std::nullopt;
    }
    auto const length = integer_property(prop, "getcontentlength");
    if (!length.ok) {
        return std::nullopt;
    }
    return WebDAVFile{text_of(href), *modified, length.value.value_or(0),
                      text_property(prop, "getcontenttype").value_or(""), std::move(tag)};
}

// The reader's form of is_dav: the current node must be an element start in "DAV:".
bool is_dav_element(xmlTextReader* reader, char const* local_name)
{
    auto const* uri = xmlTextReaderConstNamespaceUri(reader);
    auto const* name = xmlTextReaderConstLocalName(reader);
    return xmlTextReaderNodeType(reader) == XML_READER_TYPE_ELEMENT && uri != nullptr && name != nullptr &&
           std::strcmp(reinterpret_cast<char const*>(uri), dav_namespace) == 0 &&
           std::strcmp(reinterpret_cast<char const*>(name), local_name) == 0;
}

void init_libxml_once()
{
    // The parser's globals must be set up once before threads parse at once.
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

} // namespace

std::optional<Timestamp> parse_http_date(std::string_view text)
{
    // Tried in the order IMF-fixdate, RFC 850, asctime; each needs the whole trimmed text to
    // match.
    text = trimmed(text);
    if (auto date = imf_fixdate(text)) {
        return date;
    }
    if (auto date = rfc850_date(text)) {
        return date;
    }
    return asctime_date(text);
}

// Returns the charset value with surrounding quotes removed and its case kept, or empty when there
// is none. The parameter name is compared without case, so text/xml; Charset="utf-8" gives utf-8.
std::string charset_of(std::string_view content_type)
{
    // Parameters follow the media type, separated by ';'.
    auto position = content_type.find(';');
    while (position != std::string_view::npos) {
        // Each parameter runs to the next ';' or to the end, and the first charset wins.
        auto const next = content_type.find(';', position + 1);
        auto parameter = trimmed(content_type.substr(
            position + 1, next == std::string_view::npos ? std::string_view::npos : next - position - 1));
        auto const equals = parameter.find('=');
        if (equals != std::string_view::npos) {
            auto name = trimmed(parameter.substr(0, equals));
            std::string lower(name);
            for (auto& c : lower) {
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            }
            if (lower == "charset") {
                auto value = trimmed(parameter.substr(equals + 1));
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                    value = value.substr(1, value.size() - 2);
                }
                return std::string(value);
            }
        }
        position = next;
    }
    return {};
}

std::optional<std::vector<WebDAVEntry>> parse_multistatus(std::string_view body, std::string_view charset)
{
    init_libxml_once();
    // xmlReaderForMemory takes the size as an int, so a larger body is refused rather than cut
    // short.
    if (body.empty() || body.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    // Without a charset, UTF-8 is assumed.
    std::string const encoding(charset.empty() ? std::string_view("UTF-8") : charset);
    // The document is read as a stream, one response element at a time, so a
    // listing of many entries never stands in memory as one whole tree. No
    // network access and no entity substitution: the document comes from an
    // outside server and must not make us fetch or expand anything.
    std::unique_ptr<xmlTextReader, ReaderDeleter> reader(
        xmlReaderForMemory(body.data(), static_cast<int>(body.size()), nullptr, encoding.c_str(),
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!reader) {
        return std::nullopt;
    }
    std::vector<WebDAVEntry> entries;
    bool in_root = false;
    // xmlTextReaderRead returns 1 when it moved to a node, 0 at the end of the document and -1 on
    // error.
    int step = xmlTextReaderRead(reader.get());
    while (step == 1) {
        auto const type = xmlTextReaderNodeType(reader.get());
        // A multistatus answer has no use for a DTD; one that declares
        // entities can make a small answer expand into gigabytes wherever text is read.
        if (type == XML_READER_TYPE_DOCUMENT_TYPE) {
            return std::nullopt;
        }
        // Text, comments and end tags carry nothing to read, so Read steps past them.
        if (type != XML_READER_TYPE_ELEMENT) {
            step = xmlTextReaderRead(reader.get());
            continue;
        }
        // The first element must be the DAV: multistatus root; Read then moves into its children.
        if (!in_root) {
            if (!is_dav_element(reader.get(), "multistatus")) {
                return std::nullopt;
            }
            in_root = true;
            step = xmlTextReaderRead(reader.get());
            continue;
        }
        // A child of the root: a response is converted from its own subtree,
        // which the reader frees once it moves past; anything else is skipped.
        if (is_dav_element(reader.get(), "response")) {
            // The expanded subtree lasts only until the reader moves on, and convert_response
            // copies everything it keeps into strings before that.
            xmlNode const* response = xmlTextReaderExpand(reader.get());
            if (response == nullptr) {
                return std::nullopt;
            }
            auto entry = convert_response(response);
            if (!entry) {
                return std::nullopt;
            }
            entries.push_back(std::move(*entry));
        }
        // Next skips the current element's whole subtree, so only the root's direct children are
        // examined.
        step = xmlTextReaderNext(reader.get());
    }
    // -1: the document is not well-formed (also after the last response).
    if (step != 0 || !in_root) {
        return std::nullopt;
    }
    // A multistatus with no response gives an empty list, not none.
    return entries;
}

} // namespace corvelin::webdav
