// The WebDAV probe and listing against a canned-answer server on loopback:
// what goes over the wire, which answers count, and where credentials go.

#include "webdav/webdav_client.h"

#include "platform/http/http_client.h"
#include "support/canned_server.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>

namespace corvelin::webdav {
namespace {

namespace testing_support = ::corvelin::testing;

using test::CannedAnswer;
using test::CannedServer;

// One response for /dav/ as a collection, so any listing or probe that reaches it yields exactly
// one folder entry.
std::string const folder_listing =
    R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:"><D:response><D:href>/dav/</D:href>)"
    R"(<D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>)"
    R"(<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>)";

CannedAnswer multistatus_answer(std::string body)
{
    // 207 is the Multi-Status code; the charset in Content-Type is what the client hands to the
    // parser.
    return {207, {{"Content-Type", "application/xml; charset=utf-8"}}, std::move(body)};
}

WebDAVAuth credentials_for(CannedServer const& server, std::string const& base_path)
{
    // The base address is the canned server's URL plus base_path, so tests can put the WebDAV root
    // below any path on that server.
    return {server.base_url() + base_path, "alice", "s3cret"};
}

// The body must be an XML propfind in the DAV: namespace asking for allprop.
void expect_allprop_body(std::string const& body)
{
    // xmlFreeDoc is the deleter, so the document is freed on every ASSERT return; XML_PARSE_NONET
    // keeps libxml2 from fetching anything over the network while parsing.
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> document(
        xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr, XML_PARSE_NONET),
        xmlFreeDoc);
    // A null document means the body was not well-formed XML.
    ASSERT_TRUE(document) << body;
    EXPECT_STREQ(reinterpret_cast<char const*>(document->version), "1.0");
    // Compared without case, since a declaration may spell the encoding either way.
    EXPECT_STRCASEEQ(reinterpret_cast<char const*>(document->encoding), "utf-8");
    xmlNode const* root = xmlDocGetRootElement(document.get());
    // The namespace is required so each element is checked by its namespace URI, whatever prefix
    // the body chose.
    ASSERT_TRUE(root && root->ns);
    EXPECT_STREQ(reinterpret_cast<char const*>(root->name), "propfind");
    EXPECT_STREQ(reinterpret_cast<char const*>(root->ns->href), "DAV:");
    // xmlFirstElementChild skips the text and comment nodes between elements; the const_cast only
    // matches the library's non-const parameter.
    xmlNode const* child = xmlFirstElementChild(const_cast<xmlNode*>(root));
    ASSERT_TRUE(child && child->ns);
    EXPECT_STREQ(reinterpret_cast<char const*>(child->name), "allprop");
    EXPECT_STREQ(reinterpret_cast<char const*>(child->ns->href), "DAV:");
}

TEST(WebDAVRequest, ListingIsAnAllpropPropfindOfTheJoinedUrl)
{
    CannedServer server;
    // The server answers only this exact target, so the listing succeeds only if "/dav///" and
    // "///music/a b/歌/" are joined with single slashes and the space and the UTF-8 bytes of the
    // last name are percent-encoded.
    server.answer("/dav/music/a%20b/%E6%AD%8C/", multistatus_answer(folder_listing));

    auto const entries =
        list(ListFileByWebDAV{"///music/a b/歌/", credentials_for(server, "/dav///")}).entries;
    EXPECT_EQ(entries.size(), 1u);

    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& request = requests[0];
    EXPECT_EQ(request.method, "PROPFIND");
    EXPECT_EQ(request.target, "/dav/music/a%20b/%E6%AD%8C/");
    // A listing asks for the folder and its direct children.
    EXPECT_EQ(request.header("depth"), "1");
    EXPECT_EQ(request.header("content-type"), "text/xml; charset=\"utf-8\"");
    // The Basic scheme with the base64 of the user name and password joined by a colon.
    EXPECT_EQ(request.header("authorization"), "Basic YWxpY2U6czNjcmV0");
    expect_allprop_body(request.body);
}

TEST(WebDAVRequest, PingAndEmptyOrRootPathsListTheBaseAddressWithOneSlash)
{
    CannedServer server;
    // Only "/dav/" is served, so each of the three requests below must reach exactly that target.
    server.answer("/dav/", multistatus_answer(folder_listing));
    auto const auth = credentials_for(server, "/dav");

    // The probe sends the first request, the one at depth 0; the two listings follow at depth 1.
    EXPECT_TRUE(ping(auth));
    EXPECT_EQ(list(ListFileByWebDAV{"", auth}).entries.size(), 1u);
    EXPECT_EQ(list(ListFileByWebDAV{"/", auth}).entries.size(), 1u);

    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("depth"), "0");
    // The base "/dav" has no final slash, and the paths "" and "/" must still add exactly one.
    for (auto const& request : requests) {
        EXPECT_EQ(request.target, "/dav/");
    }
}

TEST(WebDAVRequest, PingOfAFileAddressAnswersTrue)
{
    // The probe lists the address itself plus "/"; a server that accepts that
    // for a file answers with the one file entry.
    CannedServer server;
    // Served only at the address with a final slash; the answer describes the file without one.
    server.answer(
        "/music/song.mp3/",
        multistatus_answer(R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/music/song.mp3</D:href>)"
                           R"(<D:propstat><D:prop><D:resourcetype/><D:getlastmodified>Thu, 04 Mar 2021 )"
                           R"(05:06:07 GMT</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status>)"
                           R"(</D:propstat></D:response></D:multistatus>)"));
    // The address has no final slash; the probe adds one, and a single file entry in the answer is
    // enough for true.
    EXPECT_TRUE(ping(WebDAVAuth{server.base_url() + "/music/song.mp3", "alice", "s3cret"}));
}

struct CredentialCase {
    std::string name;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> authorization;
};

void PrintTo(CredentialCase const& c, std::ostream* os)
{
    *os << c.name;
}

class WebDAVCredentials : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(WebDAVCredentials, BasicOnlyFromACompletePair)
{
    CannedServer server;
    server.answer("/", multistatus_answer(folder_listing));
    // WebDAVAuth takes the user name and password as optionals, so an absent value and an empty
    // one differ.
    EXPECT_TRUE(ping(WebDAVAuth{server.base_url(), GetParam().username, GetParam().password}));
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The header is compared as an optional: nullopt means the request carried no authorization
    // header at all.
    EXPECT_EQ(requests[0].header("authorization"), GetParam().authorization);
}

// An empty string still counts as present, so an empty user name or password still produces a
// Basic header; leaving either one out sends none.
INSTANTIATE_TEST_SUITE_P(
    WebDAVRequest, WebDAVCredentials,
    ::testing::Values(CredentialCase{"UserAndPassword", "alice", "s3cret", "Basic YWxpY2U6czNjcmV0"},
                      CredentialCase{"EmptyUserName", "", "pw", "Basic OnB3"},
                      CredentialCase{"EmptyPassword", "alice", "", "Basic YWxpY2U6"},
                      CredentialCase{"PasswordWithoutUserName", std::nullopt, "pw", std::nullopt},
                      CredentialCase{"UserNameWithoutPassword", "alice", std::nullopt, std::nullopt},
                      CredentialCase{"None", std::nullopt, std::nullopt, std::nullopt}),
    [](::testing::TestParamInfo<CredentialCase> const& info) { return info.param.name; });

// Answers of the server, end to end through both commands.
struct AnswerCase {
    std::string name;
    CannedAnswer answer;
    std::string listing; // JSON as the page gets it
    bool ping;
};

void PrintTo(AnswerCase const& c, std::ostream* os)
{
    *os << c.name;
}

class WebDAVAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(WebDAVAnswers, ListingAndPing)
{
    CannedServer server;
    server.answer("/", GetParam().answer);
    // Base path "" makes the canned server's root the WebDAV root.
    auto const auth = credentials_for(server, "");
    // A listing that cannot be read gives an empty array rather than an error, and the probe then
    // answers false; only the readable answers give an entry and true.
    EXPECT_EQ(to_json_text(list(ListFileByWebDAV{"/", auth}).entries), GetParam().listing);
    EXPECT_EQ(ping(auth), GetParam().ping);
}

std::string document(std::string const& response_body)
{
    return R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)" + response_body +
           "</D:multistatus>";
}

// Placed after folder_without_date, this file's missing date fails the whole document, so the
// readable folder is dropped as well.
std::string const file_without_date =
    "<D:response><D:href>/a.mp3</D:href><D:propstat><D:prop><D:resourcetype/>"
    "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
std::string const folder_without_date = "<D:response><D:href>/d/</D:href><D:propstat><D:prop><D:resourcetype>"
                                        "<D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK"
                                        "</D:status></D:propstat></D:response>";

// A 401 with a well-formed multistatus body is refused for its status, an HTML 200 for its
// content, and the Latin-1 answer is read with the charset from its Content-Type header.
INSTANTIATE_TEST_SUITE_P(
    WebDAVRequest, WebDAVAnswers,
    ::testing::Values(
        AnswerCase{
            "FolderWithoutDate", multistatus_answer(document(folder_without_date)),
            R"([{"Folder":{"href":"/d/","last_modified":"1970-01-01T00:00:00Z","quota_used_bytes":null,)"
            R"("quota_available_bytes":null,"tag":null}}])",
            true},
        AnswerCase{"FileWithoutDate", multistatus_answer(document(folder_without_date + file_without_date)),
                   "[]", false},
        AnswerCase{
            "OnlyPropstatIs404",
            multistatus_answer(document("<D:response><D:href>/d/</D:href><D:propstat><D:prop/><D:status>"
                                        "HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>")),
            "[]", false},
        AnswerCase{
            "RedirectReference",
            multistatus_answer(document("<D:response><D:href>/l</D:href><D:propstat><D:prop><D:resourcetype>"
                                        "<D:redirectref/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK"
                                        "</D:status></D:propstat></D:response>")),
            "[]", false},
        AnswerCase{"NoResponses", multistatus_answer(document("")), "[]", false},
        AnswerCase{"HtmlPage",
                   CannedAnswer{200, {{"Content-Type", "text/html"}}, "<html><body>hi</body></html>"}, "[]",
                   false},
        AnswerCase{"MultistatusWithErrorStatus",
                   CannedAnswer{401, {{"Content-Type", "application/xml"}}, document(folder_without_date)},
                   "[]", false},
        AnswerCase{
            "CharsetOfTheAnswer",
            CannedAnswer{
                207,
                {{"Content-Type", "application/xml; charset=ISO-8859-1"}},
                "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/caf\xE9/</D:href><D:propstat>"
                "<D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 "
                "200 OK</D:status></D:propstat></D:response></D:multistatus>"},
            R"([{"Folder":{"href":"/café/","last_modified":"1970-01-01T00:00:00Z","quota_used_bytes":null,)"
            R"("quota_available_bytes":null,"tag":null}}])",
            true}),
    [](::testing::TestParamInfo<AnswerCase> const& info) { return info.param.name; });

TEST(WebDAVRedirects, SameServerIsFollowedWithTheSamePropfindAndCredentials)
{
    CannedServer server;
    // A relative Location on the same server that adds only the final slash.
    server.answer("/dav/music", CannedAnswer{301, {{"Location", "/dav/music/"}}, ""});
    server.answer("/dav/music/", multistatus_answer(folder_listing));

    // "music" has no leading slash and is joined below "/dav".
    EXPECT_EQ(list(ListFileByWebDAV{"music", credentials_for(server, "/dav")}).entries.size(), 1u);

    auto const requests = server.requests();
    // The 301 and then the followed request; the second must repeat the method, depth, credentials
    // and body of the first.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "PROPFIND");
    EXPECT_EQ(requests[1].header("depth"), "1");
    EXPECT_EQ(requests[1].header("authorization"), "Basic YWxpY2U6czNjcmV0");
    expect_allprop_body(requests[1].body);
}

// Where a redirect of the folder asked for, /dav/m/ (or /dav/m), leads: the
// listing follows it only to that folder or below on the same server; any
// other it does not follow, and answers like a refused listing.
struct RedirectCase {
    std::string name;
    // The folder path first requested; the server answers it with the 301.
    std::string asked;
    // Another server the Location names ("127.0.0.1" another port, "127.0.0.2"
    // another host), or "" for the server asked.
    std::string elsewhere;
    std::string location; // the path, or the whole Location when it has a scheme
    bool followed;
};

void PrintTo(RedirectCase const& c, std::ostream* os)
{
    *os << c.name;
}

class WebDAVRedirectTargets : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(WebDAVRedirectTargets, FollowedOnlyWithinTheFolderOnTheSameServer)
{
    auto const& c = GetParam();
    CannedServer server;
    // Created only for cases that name another host or port, and kept alive until the end of the
    // test.
    std::unique_ptr<CannedServer> elsewhere;
    std::string location = c.location;
    if (!c.elsewhere.empty()) {
        // Constructed with the host address it listens on.
        elsewhere = std::make_unique<CannedServer>(c.elsewhere);
        elsewhere->answer(c.location, multistatus_answer(folder_listing));
        // The other server's URL plus the path makes the Location absolute.
        location = elsewhere->base_url() + c.location;
    }
    // Served, so a redirect followed where it must not be lists something.
    server.answer(c.location, multistatus_answer(folder_listing));
    server.answer(c.asked, CannedAnswer{301, {{"Location", location}}, ""});
    auto const auth = credentials_for(server, "");

    // A followed redirect reaches folder_listing and gives one entry; one not followed gives an
    // empty listing.
    EXPECT_EQ(list(ListFileByWebDAV{c.asked, auth}).entries.size(), c.followed ? 1u : 0u);
    auto const requests = server.requests();
    // When the redirect is not followed, the 301 is the only request this server sees.
    ASSERT_EQ(requests.size(), c.followed ? 2u : 1u);
    for (auto const& request : requests) {
        // Every request that reaches this server, the followed one included, carries the same
        // credentials.
        EXPECT_EQ(request.header("authorization"), "Basic YWxpY2U6czNjcmV0");
    }
    // The probe of a base address that redirects keeps to the same rule.
    EXPECT_EQ(ping(WebDAVAuth{server.base_url() + c.asked, "alice", "s3cret"}), c.followed);
    // The other server must see no request at all, so the credentials never go to another host or
    // port.
    if (elsewhere) {
        EXPECT_TRUE(elsewhere->requests().empty());
    }
}

// Targets are compared after decoding: %6D is the letter m, so the BelowWrittenOtherwise target is
// still below /dav/m/. Dot segments, plain or escaped, escaped slashes, and escaped backslashes
// that form dot segments are refused, while a backslash inside an ordinary name passes. A sibling
// that only starts like the folder, the parent, another port, another host and another scheme are
// refused too.
INSTANTIATE_TEST_SUITE_P(
    WebDAVRedirects, WebDAVRedirectTargets,
    ::testing::Values(RedirectCase{"FinalSlash", "/dav/m", "", "/dav/m/", true},
                      RedirectCase{"Below", "/dav/m/", "", "/dav/m/sub/", true},
                      RedirectCase{"BelowWrittenOtherwise", "/dav/m/", "", "/dav/%6D/a%20b/", true},
                      RedirectCase{"Root", "/dav/m/", "", "/etc/", false},
                      RedirectCase{"Parent", "/dav/m/", "", "/dav/", false},
                      RedirectCase{"SiblingOfTheSameStart", "/dav/m/", "", "/dav/m2/", false},
                      RedirectCase{"DotSegments", "/dav/m/", "", "/dav/m/../../etc/", false},
                      RedirectCase{"EscapedDotSegments", "/dav/m/", "", "/dav/m/%2e%2e/%2E%2E/etc/", false},
                      RedirectCase{"EscapedSlashes", "/dav/m/", "", "/dav/m/..%2F..%2Fetc/", false},
                      RedirectCase{"BackslashInAName", "/dav/m/", "", "/dav/m/B%5CS/AC%5CDC%20-%20x/", true},
                      RedirectCase{"EscapedBackslashes", "/dav/m/", "", "/dav/m/..%5c..%5cetc/", false},
                      RedirectCase{"BackslashThenDots", "/dav/m/", "", "/dav/m/x%5C../", false},
                      RedirectCase{"DotsThenBackslash", "/dav/m/", "", "/dav/m/..%5Cx/", false},
                      RedirectCase{"DotBetweenBackslashes", "/dav/m/", "", "/dav/m/a%5C.%5Cb/", false},
                      RedirectCase{"OtherPort", "/dav/m/", "127.0.0.1", "/dav/m/", false},
                      RedirectCase{"OtherHost", "/dav/m/", "127.0.0.2", "/dav/m/", false},
                      RedirectCase{"OtherScheme", "/dav/m/", "", "file:///dav/m/", false}),
    [](::testing::TestParamInfo<RedirectCase> const& info) { return info.param.name; });

TEST(WebDAVRedirects, LoopsWithinTheFolderEnd)
{
    CannedServer server;
    // The redirect points at itself, which stays within the folder, so only a limit on redirects
    // can end it.
    server.answer("/loop/", CannedAnswer{302, {{"Location", "/loop/"}}, ""});

    // Hitting that limit gives an empty listing rather than an error.
    EXPECT_TRUE(list(ListFileByWebDAV{"/loop/", credentials_for(server, "")}).entries.empty());
    EXPECT_EQ(server.requests().size(), 11u); // the first try and ten redirects
}

TEST(WebDAVFailures, BadAddressesAndDeadServersGiveFalseAndEmpty)
{
    CannedServer server;
    server.answer("/", multistatus_answer(folder_listing));
    std::string const port = std::to_string(server.port());
    std::string const dead = "http://127.0.0.1:" + std::to_string(test::unused_port());

    // An unparsable address, a non-HTTP scheme, an address without a scheme and a port nobody
    // listens on.
    for (std::string const& url :
         {std::string("not a url"), "ftp://127.0.0.1:" + port, "127.0.0.1:" + port, dead}) {
        WebDAVAuth const auth{url, "alice", "s3cret"};
        EXPECT_FALSE(ping(auth)) << url;
        EXPECT_TRUE(list(ListFileByWebDAV{"/", auth}).entries.empty()) << url;
    }
    // The ftp and scheme-less addresses point at the live server's port, yet none of them may
    // reach it.
    EXPECT_TRUE(server.requests().empty());
}

// A server that takes the connection and never answers fails the request
// once it has been silent for the stall limit (30 s for the WebDAV commands).
TEST(WebDAVFailures, ASilentServerFailsTheRequestAtTheStallLimit)
{
    // Accepts the connection and never answers.
    testing_support::SilentServer server;
    auto client = http::HttpClient::create();
    ASSERT_TRUE(client.ok());
    http::Request request;
    request.method = "PROPFIND";
    request.url = server.url() + "/";
    // Lowered from the default so the test ends after about a second.
    request.stall_limit = std::chrono::seconds(1);
    auto outcome = client.value().send(request);
    EXPECT_FALSE(outcome.ok());
    // The defaults the WebDAV commands use are pinned here.
    EXPECT_EQ(http::Request{}.stall_limit, std::chrono::seconds(30));
    EXPECT_EQ(http::Request{}.connect_limit, std::chrono::seconds(10));
}

// A depth-1 answer of `count` files below /dav/ (the folder itself first).
std::string listing_of(std::size_t count)
{
    std::string body = R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)";
    body += R"(<D:response><D:href>/dav/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/>)"
            R"(</D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>)";
    // File i has length i, so the last entry's length shows every response was read, in order.
    for (std::size_t i = 0; i < count; ++i) {
        body += "<D:response><D:href>/dav/" + std::to_string(i) +
                ".mp3</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>" + std::to_string(i) +
                "</D:getcontentlength><D:getlastmodified>Sat, 01 Mar 2025 10:00:00 GMT</D:getlastmodified>"
                "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
    }
    return body + "</D:multistatus>";
}

// A listing within its limits is read whole; past the size cap it is given up (an empty answer
// and the reason), not read on.
TEST(WebDAVLimits, AListingPastItsSizeIsGivenUp)
{
    CannedServer server;
    // 5000 files plus the folder itself give 5001 entries.
    auto const body = listing_of(5'000);
    server.answer("/dav/", multistatus_answer(body));
    auto const auth = credentials_for(server, "/dav");

    auto const whole = list(ListFileByWebDAV{"/", auth});
    ASSERT_EQ(whole.entries.size(), 5'001u);
    EXPECT_FALSE(whole.given_up);
    EXPECT_EQ(std::get<WebDAVFile>(whole.entries.back()).href, "/dav/4999.mp3");
    EXPECT_EQ(std::get<WebDAVFile>(whole.entries.back()).content_length, 4999);

    // A cap of half the body's size is crossed partway through, and everything is dropped, not
    // just the entries past the cap.
    auto const capped =
        list(ListFileByWebDAV{"/", auth}, ListLimits{body.size() / 2, std::chrono::seconds(20)});
    EXPECT_TRUE(capped.entries.empty());
    ASSERT_TRUE(capped.given_up);
    EXPECT_NE(capped.given_up->find("larger than " + std::to_string(body.size() / 2) + " bytes"),
              std::string::npos)
        << *capped.given_up;
    // 32 << 20 is 33,554,432 bytes, that is 32 MiB.
    EXPECT_EQ(ListLimits{}.max_answer_bytes, std::size_t{32} << 20);
}

// A server that keeps the listing going ends it at the time limit, well before the stall limit.
TEST(WebDAVLimits, AListingPastItsTimeIsGivenUp)
{
    testing_support::SilentServer server;
    // A 1 MiB cap the silent server never reaches, and a 300 ms time limit that ends the listing
    // long before the 30 s stall limit.
    auto const listing = list(ListFileByWebDAV{"/", {server.url(), "alice", "s3cret"}},
                              ListLimits{std::size_t{1} << 20, std::chrono::milliseconds(300)});
    EXPECT_TRUE(listing.entries.empty());
    ASSERT_TRUE(listing.given_up);
    EXPECT_NE(listing.given_up->find("within 300 ms"), std::string::npos) << *listing.given_up;
    EXPECT_EQ(ListLimits{}.time_limit, std::chrono::seconds(20));
}

} // namespace
} // namespace corvelin::webdav
