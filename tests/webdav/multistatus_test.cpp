// Reading multistatus documents, HTTP dates and the JSON the page receives.

#include "webdav/multistatus.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvelin::webdav {
namespace {

// ---- HTTP dates and RFC 3339 ----

struct DateCase {
    std::string name;
    std::string http_date;
    // Empty means the text must be refused; a value is the exact UTC text the parsed time must
    // format to.
    std::optional<std::string> rfc3339; // none: not a date
};

// GoogleTest prints a parameter through PrintTo in failure output; only the name is printed, so
// long inputs stay out of the log.
void PrintTo(DateCase const& c, std::ostream* os)
{
    *os << c.name;
}

class HttpDateReading : public testing::TestWithParam<DateCase> {};

TEST_P(HttpDateReading, GivesUtcTextOrNothing)
{
    auto const parsed = parse_http_date(GetParam().http_date);
    if (!GetParam().rfc3339) {
        // The message after << is evaluated only when the expectation fails, that is when a value
        // is present, so dereferencing parsed there is defined.
        EXPECT_FALSE(parsed.has_value()) << format_rfc3339_utc(*parsed);
        return;
    }
    // ASSERT ends the test on a missing value, so the next line never dereferences an empty
    // optional.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(format_rfc3339_utc(*parsed), *GetParam().rfc3339);
}

// Three accepted forms appear: the fixed form with a comma and GMT, the form with a full weekday
// name and a two-digit year (its two cases land in different centuries), and the asctime form with
// a space-padded day. Surrounding white space is trimmed, but trailing text, a zone other than
// GMT, a day the month lacks, hour 24 and an ISO 8601 string are all refused.
INSTANTIATE_TEST_SUITE_P(
    Dates, HttpDateReading,
    testing::Values(
        DateCase{"ImfFixdate", "Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
        DateCase{"SurroundingWhiteSpace", "\n  Tue, 29 Feb 2028 23:59:59 GMT \n", "2028-02-29T23:59:59Z"},
        DateCase{"Rfc850", "Sunday, 06-Nov-94 08:49:37 GMT", "1994-11-06T08:49:37Z"},
        DateCase{"Rfc850NewCentury", "Thursday, 04-Mar-21 05:06:07 GMT", "2021-03-04T05:06:07Z"},
        DateCase{"Asctime", "Sun Nov  6 08:49:37 1994", "1994-11-06T08:49:37Z"},
        DateCase{"AsctimeTwoDigitDay", "Thu Mar 14 01:02:03 2024", "2024-03-14T01:02:03Z"},
        DateCase{"FirstYearOfWindowsTime", "Mon, 01 Jan 1601 00:00:00 GMT", "1601-01-01T00:00:00Z"},
        DateCase{"LastSecondOfYear9999", "Fri, 31 Dec 9999 23:59:59 GMT", "9999-12-31T23:59:59Z"},
        DateCase{"NoSuchDay", "Sun, 31 Feb 2021 00:00:00 GMT", std::nullopt},
        DateCase{"HourOutOfRange", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        DateCase{"NotGmt", "Sun, 06 Nov 1994 08:49:37 +0800", std::nullopt},
        DateCase{"Iso8601", "1994-11-06T08:49:37Z", std::nullopt},
        DateCase{"TrailingText", "Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
        DateCase{"Empty", "", std::nullopt}),
    [](testing::TestParamInfo<DateCase> const& info) { return info.param.name; });

TEST(Rfc3339Writing, FractionOnlyWhenNotZeroWithTheFewestExactDigits)
{
    using namespace std::chrono;
    // A whole-second time built from a calendar day plus an hour, minutes and seconds, reused with
    // different sub-second parts below.
    Timestamp const second{sys_days{2024y / 3 / 14} + 1h + 2min + 3s};
    // A default Timestamp is the Unix epoch.
    EXPECT_EQ(format_rfc3339_utc(Timestamp{}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339_utc(second), "2024-03-14T01:02:03Z");
    // The fraction is written in groups of three digits: 500 ms gives ".500" rather than ".5", 1
    // us gives six digits, and 120 ns needs nine because ".00000012" has eight, which is not a
    // multiple of three.
    EXPECT_EQ(format_rfc3339_utc(second, 500ms), "2024-03-14T01:02:03.500Z");
    EXPECT_EQ(format_rfc3339_utc(second, 1us), "2024-03-14T01:02:03.000001Z");
    EXPECT_EQ(format_rfc3339_utc(second, 120ns), "2024-03-14T01:02:03.000000120Z");
    // One second before the epoch comes out as the last second of the previous day, so negative
    // times are split into the earlier day and a positive time of day.
    EXPECT_EQ(format_rfc3339_utc(Timestamp{} - 1s), "1969-12-31T23:59:59Z");
}

// ---- Multistatus documents ----

struct DocumentCase {
    std::string name;
    std::string body;
    // Empty means the whole document must be refused; a value is the exact JSON array text,
    // entries in document order.
    std::optional<std::string> json; // the entries as the page gets them; none: the listing fails
    // Passed to the parser apart from the body, as a Content-Type header would give it; only the
    // Latin-1 case changes it.
    std::string charset = "UTF-8";
};

void PrintTo(DocumentCase const& c, std::ostream* os)
{
    *os << c.name;
}

class MultistatusReading : public testing::TestWithParam<DocumentCase> {};

TEST_P(MultistatusReading, GivesEntriesOrFailsWhole)
{
    auto const entries = parse_multistatus(GetParam().body, GetParam().charset);
    if (!GetParam().json) {
        // The same short-circuit as in the date test: the message runs only when entries holds a
        // value, so the dereference is defined.
        EXPECT_FALSE(entries.has_value()) << to_json_text(*entries);
        return;
    }
    // ASSERT stops here on failure, so the comparison below never reads an empty optional.
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(to_json_text(*entries), *GetParam().json);
}

// The status line that response() places after the prop in every propstat it builds.
std::string const ok = "<D:status>HTTP/1.1 200 OK</D:status>";
// A valid date in the fixed form; every file entry needs one, since a file without a date fails
// the listing.
std::string const date = "<D:getlastmodified>Thu, 04 Mar 2021 05:06:07 GMT</D:getlastmodified>";

// Wraps the given responses in a multistatus root that binds the D prefix to DAV:.
std::string multistatus(std::string const& responses)
{
    return R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)" + responses +
           "</D:multistatus>";
}

// One response with one 200 propstat holding `props`.
std::string response(std::string const& href, std::string const& props)
{
    // The props and the ok status share a single propstat, so each entry built here is read from a
    // 200 propstat.
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props + "</D:prop>" + ok +
           "</D:propstat></D:response>";
}

// A collection child marks a folder; an empty resourcetype marks a file.
std::string const folder_type = "<D:resourcetype><D:collection/></D:resourcetype>";
std::string const file_type = "<D:resourcetype/>";

// The JSON expected for /a.mp3 when only a date is given: a missing length reads as 0, a missing
// type as "" and a missing ETag as null.
std::string const song_json = R"({"File":{"href":"/a.mp3","last_modified":"2021-03-04T05:06:07Z",)"
                              R"("content_length":0,"content_type":"","tag":null}})";

// A document with a DTD, declaring entities a small answer would expand into a huge listing.
std::string with_doctype(std::string const& doctype)
{
    // The entity reference goes into the href; with the definitions below e1 is 16 characters, e2
    // is 5 × 16 = 80 and e3 is 6 × 80 = 480, so each level multiplies the text.
    return R"(<?xml version="1.0" encoding="utf-8"?>)" + doctype + R"(<D:multistatus xmlns:D="DAV:">)" +
           response("/&e3;", folder_type) + "</D:multistatus>";
}

// Any bad entry fails the whole document: a DOCTYPE even without entities, a file without a date,
// a quota or length that is not an integer, a date not in HTTP form, a response with only a 404
// propstat or only a status, a redirect resource and a missing href. Folders without a date read
// as the epoch, negative quotas pass, ETags keep their quotes with entities decoded, hrefs stay
// percent-encoded, elements count by namespace URI rather than prefix, and Latin-1 bytes come out
// as UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Documents, MultistatusReading,
    testing::Values(
        DocumentCase{
            "InternalEntities",
            with_doctype(R"(<!DOCTYPE m [<!ENTITY e1 "aaaaaaaaaaaaaaaa"><!ENTITY e2 "&e1;&e1;&e1;&e1;&e1;">)"
                         R"(<!ENTITY e3 "&e2;&e2;&e2;&e2;&e2;&e2;">]>)"),
            std::nullopt},
        DocumentCase{"DoctypeWithoutEntities",
                     R"(<?xml version="1.0"?><!DOCTYPE m><D:multistatus xmlns:D="DAV:">)" +
                         response("/d/", folder_type) + "</D:multistatus>",
                     std::nullopt},
        DocumentCase{
            "DatesBeyondNanosecondRange",
            multistatus(response("/old/", folder_type + "<D:getlastmodified>Mon, 01 Jan 1601 00:00:00 GMT"
                                                        "</D:getlastmodified>") +
                        response("/late/", folder_type + "<D:getlastmodified>Fri, 31 Dec 9999 23:59:59 GMT"
                                                         "</D:getlastmodified>")),
            R"([{"Folder":{"href":"/old/","last_modified":"1601-01-01T00:00:00Z","quota_used_bytes":null,)"
            R"("quota_available_bytes":null,"tag":null}},)"
            R"({"Folder":{"href":"/late/","last_modified":"9999-12-31T23:59:59Z","quota_used_bytes":null,)"
            R"("quota_available_bytes":null,"tag":null}}])"},
        DocumentCase{
            "FolderAndFileInServerOrder",
            multistatus(response("/m%20s/", folder_type + date + "<D:getetag>\"f1\"</D:getetag>") +
                        response("/m%20s/%E6%AD%8C.mp3", file_type + date +
                                                             "<D:getcontentlength>1000</D:getcontentlength>"
                                                             "<D:getcontenttype>audio/mpeg</D:getcontenttype>"
                                                             "<D:getetag>W/\"x&amp;y\"</D:getetag>")),
            R"([{"Folder":{"href":"/m%20s/","last_modified":"2021-03-04T05:06:07Z","quota_used_bytes":null,)"
            R"("quota_available_bytes":null,"tag":"\"f1\""}},)"
            R"({"File":{"href":"/m%20s/%E6%AD%8C.mp3","last_modified":"2021-03-04T05:06:07Z",)"
            R"("content_length":1000,"content_type":"audio/mpeg","tag":"W/\"x&y\""}}])"},
        DocumentCase{
            "FolderWithoutDateIsEpoch", multistatus(response("/f/", folder_type)),
            R"([{"Folder":{"href":"/f/","last_modified":"1970-01-01T00:00:00Z","quota_used_bytes":null,)"
            R"("quota_available_bytes":null,"tag":null}}])"},
        DocumentCase{
            "FolderQuotas",
            multistatus(response("/f/", folder_type +
                                            "<D:quota-used-bytes>42</D:quota-used-bytes>"
                                            "<D:quota-available-bytes>-3</D:quota-available-bytes>")),
            R"([{"Folder":{"href":"/f/","last_modified":"1970-01-01T00:00:00Z","quota_used_bytes":42,)"
            R"("quota_available_bytes":-3,"tag":null}}])"},
        DocumentCase{
            "QuotaNotAnInteger",
            multistatus(response("/f/", folder_type + "<D:quota-used-bytes>lots</D:quota-used-bytes>")),
            std::nullopt},
        DocumentCase{"FileWithoutDateFailsAll",
                     multistatus(response("/f/", folder_type) + response("/a.mp3", file_type)), std::nullopt},
        DocumentCase{"FileWithoutLengthAndType", multistatus(response("/a.mp3", file_type + date)),
                     "[" + song_json + "]"},
        DocumentCase{"FileWithoutResourceType", multistatus(response("/a.mp3", date)), "[" + song_json + "]"},
        DocumentCase{"LengthWithWhiteSpace",
                     multistatus(response("/a.mp3", date + "<D:getcontentlength> 7\n</D:getcontentlength>")),
                     R"([{"File":{"href":"/a.mp3","last_modified":"2021-03-04T05:06:07Z",)"
                     R"("content_length":7,"content_type":"","tag":null}}])"},
        DocumentCase{"LengthNotAnInteger",
                     multistatus(response("/a.mp3", date + "<D:getcontentlength>12a</D:getcontentlength>")),
                     std::nullopt},
        DocumentCase{
            "DateNotAnHttpDate",
            multistatus(response("/f/", folder_type + "<D:getlastmodified>yesterday</D:getlastmodified>")),
            std::nullopt},
        DocumentCase{
            "OnlyPropstatIs404",
            multistatus("<D:response><D:href>/a.mp3</D:href><D:propstat><D:prop>" + date +
                        "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>"),
            std::nullopt},
        DocumentCase{"FirstSuccessfulPropstatIsRead",
                     multistatus("<D:response><D:href>/a.mp3</D:href>"
                                 "<D:propstat><D:prop><D:getcontentlength/></D:prop>"
                                 "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>"
                                 "<D:propstat><D:prop>" +
                                 date + "</D:prop>" + ok + "</D:propstat></D:response>"),
                     "[" + song_json + "]"},
        DocumentCase{
            "ResponseWithStatusOnly",
            multistatus("<D:response><D:href>/gone</D:href><D:status>HTTP/1.1 404 Not Found</D:status>"
                        "</D:response>"),
            std::nullopt},
        DocumentCase{
            "RedirectReference",
            multistatus(response("/link", "<D:resourcetype><D:redirectref/></D:resourcetype>" + date)),
            std::nullopt},
        DocumentCase{
            "RedirectLifetime",
            multistatus(response("/link", "<D:resourcetype><D:redirect-lifetime/></D:resourcetype>" + date)),
            std::nullopt},
        DocumentCase{
            "NamesAreMatchedByNamespace",
            R"(<multistatus xmlns="DAV:" xmlns:x="urn:other"><response><href>/a.mp3</href><propstat>)"
            R"(<prop><resourcetype><x:collection/></resourcetype><x:getcontentlength>9</x:getcontentlength>)"
            R"(<getlastmodified>Thu, 04 Mar 2021 05:06:07 GMT</getlastmodified></prop>)"
            R"(<status>HTTP/1.1 200 OK</status></propstat></response></multistatus>)",
            "[" + song_json + "]"},
        DocumentCase{
            "ForeignDateDoesNotCount",
            multistatus("<D:response xmlns:x=\"urn:other\"><D:href>/a.mp3</D:href><D:propstat><D:prop>"
                        "<x:getlastmodified>Thu, 04 Mar 2021 05:06:07 GMT</x:getlastmodified></D:prop>" +
                        ok + "</D:propstat></D:response>"),
            std::nullopt},
        DocumentCase{
            "Latin1Body",
            "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">" + response("/caf\xE9/", folder_type) +
                "</D:multistatus>",
            R"([{"Folder":{"href":"/café/","last_modified":"1970-01-01T00:00:00Z","quota_used_bytes":null,)"
            R"("quota_available_bytes":null,"tag":null}}])",
            "ISO-8859-1"},
        DocumentCase{"NoResponses", multistatus(""), "[]"},
        DocumentCase{"MissingHref",
                     multistatus("<D:response><D:propstat><D:prop>" + folder_type + "</D:prop>" + ok +
                                 "</D:propstat></D:response>"),
                     std::nullopt},
        DocumentCase{"MultistatusOutsideDavNamespace", R"(<multistatus xmlns="urn:x"></multistatus>)",
                     std::nullopt},
        DocumentCase{"HtmlPage", "<html><body><h1>401 Unauthorized</h1></body></html>", std::nullopt},
        DocumentCase{"NotXml", "{\"error\": true}", std::nullopt}, DocumentCase{"Empty", "", std::nullopt}),
    [](testing::TestParamInfo<DocumentCase> const& info) { return info.param.name; });

// charset_of returns the value of the charset parameter of a Content-Type value: the name matches
// in any case, surrounding quotes are removed, other parameters before it are skipped, and the
// value keeps its own case.
TEST(ContentTypeCharset, FoundCaseInsensitiveAndUnquoted)
{
    EXPECT_EQ(charset_of("application/xml;charset=utf-8"), "utf-8");
    EXPECT_EQ(charset_of("text/xml; Charset=\"ISO-8859-1\""), "ISO-8859-1");
    EXPECT_EQ(charset_of("text/xml; q=1 ; charset=UTF-16"), "UTF-16");
    // No charset parameter, or an empty header, gives an empty string rather than a default.
    EXPECT_EQ(charset_of("text/xml"), "");
    EXPECT_EQ(charset_of(""), "");
}

} // namespace
} // namespace corvelin::webdav
