// Page-style requests against a loopback server: what is sent, redirects,
// statuses, streamed bodies, cancellation and the cookie file.

#include "app/services/http.h"
#include "platform/http/http_fetch.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <strings.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace corvelin::http {
namespace {

using namespace std::chrono_literals;

class Server {
public:
    Server()
    {
        // bind_to_any_port fixes a free loopback port before listening starts, so url() can be
        // built right away; listen_after_bind then runs on the server's own thread for the
        // object's whole life.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Polls every 5 ms until the server listens, so a fetch started right after construction
        // finds it; routes added later still reach the running server.
        while (!m_server.is_running())
            std::this_thread::sleep_for(5ms);
    }
    ~Server()
    {
        // Released before stop so any handler still blocked on released() (the /chunked and /slow
        // routes) can return, which lets stop and the join finish.
        m_release.set_value();
        m_server.stop();
        m_thread.join();
    }
    httplib::Server& routes() { return m_server; }
    std::string url(std::string const& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    // Lets a held-back stream go on.
    std::shared_future<void> released() { return m_released; }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::promise<void> m_release;
    // Initialised from m_release, which is declared just above and so exists already; shared so
    // each route's lambda can keep its own copy and wait on it.
    std::shared_future<void> m_released = m_release.get_future().share();
};

// Waits at most 10 s for the head; a timeout is turned into a FetchFailure with a test message, so
// callers check ok() alike for a real failure and for silence.
Result<FetchHead, FetchFailure> head_of(Fetch& fetch)
{
    // Shared: the handler may still run after a timed-out wait.
    auto promise = std::make_shared<std::promise<Result<FetchHead, FetchFailure>>>();
    auto future = promise->get_future();
    // The promise is captured by shared_ptr value, so a handler that fires after this frame has
    // returned still sets a live promise.
    fetch.on_head([promise](auto answer) { promise->set_value(std::move(answer)); });
    if (future.wait_for(10s) != std::future_status::ready)
        return FetchFailure{"test: no head in time"};
    return future.get();
}

// Each call registers a fresh chunk handler, so repeated calls receive successive pieces; body_of
// relies on this to walk the stream.
Result<FetchChunk, FetchFailure> chunk_of(Fetch& fetch)
{
    // Shared: the handler may still run after a timed-out wait.
    auto promise = std::make_shared<std::promise<Result<FetchChunk, FetchFailure>>>();
    auto future = promise->get_future();
    fetch.on_chunk([promise](auto answer) { promise->set_value(std::move(answer)); });
    if (future.wait_for(10s) != std::future_status::ready)
        return FetchFailure{"test: no chunk in time"};
    return future.get();
}

// The whole body, or the failure that broke it off.
Result<std::string, FetchFailure> body_of(Fetch& fetch)
{
    // Bytes are appended piece by piece until a chunk marked done; a failed chunk returns its
    // error and the part read so far is dropped.
    std::string body;
    for (;;) {
        auto chunk = chunk_of(fetch);
        if (!chunk)
            return std::move(chunk).error();
        body += chunk.value().bytes;
        if (chunk.value().done)
            return body;
    }
}

// A failed Fetch::start is recorded as a test failure here, so tests that expect a start to fail
// call Fetch::start directly instead.
std::shared_ptr<Fetch> start(FetchRequest request, std::shared_ptr<CookieJar> jar = nullptr)
{
    auto started = Fetch::start(std::move(request), std::move(jar));
    if (!started)
        ADD_FAILURE() << started.error().message;
    return std::move(started).value();
}

// Header names are compared without case, first match wins, and an absent header gives "", which
// never equals an expected value; "location" finds "Location".
std::string header(FetchHead const& head, std::string const& name)
{
    for (auto const& [key, value] : head.headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    return {};
}

class FetchTest : public ::testing::Test {
protected:
    Server server;
    // Named after the process id and the test's name so concurrent runs never share a cookie file;
    // SetUp creates it and TearDown removes it with everything in it.
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("corvelin-fetch-" + std::to_string(::getpid()) + "-" +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(folder); }
    void TearDown() override { std::filesystem::remove_all(folder); }
};

TEST_F(FetchTest, SendsMethodHeadersAndBodyAsGiven)
{
    server.routes().Post("/echo", [](httplib::Request const& request, httplib::Response& response) {
        response.set_header("X-Seen-Agent", request.get_header_value("User-Agent"));
        response.set_header("X-Seen-Referer", request.get_header_value("Referer"));
        response.set_header("X-Seen-Cookie", request.get_header_value("Cookie"));
        response.set_header("X-Seen-Type", request.get_header_value("Content-Type"));
        response.set_content(request.method + " " + request.body, "text/plain");
    });
    FetchRequest request;
    request.method = "POST";
    request.url = server.url("/echo");
    request.headers = {{"User-Agent", "Corvelin-Page/1"},
                       {"Referer", "https://example.test/page"},
                       {"Cookie", "a=1"},
                       {"Content-Type", "application/json"}};
    // The length 7 keeps the embedded NUL, so the echo must come back as 12 bytes: "POST " (5)
    // plus the 7-byte body.
    request.body = std::string("{\"x\":\0}", 7);
    auto fetch = start(request);
    auto head = head_of(*fetch);
    ASSERT_TRUE(head.ok()) << head.error().message;
    auto const& got = head.value();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.status_text, "OK");
    EXPECT_EQ(header(got, "X-Seen-Agent"), "Corvelin-Page/1");
    EXPECT_EQ(header(got, "X-Seen-Referer"), "https://example.test/page");
    EXPECT_EQ(header(got, "X-Seen-Cookie"), "a=1");
    EXPECT_EQ(header(got, "X-Seen-Type"), "application/json");
    auto body = body_of(*fetch);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body.value(), std::string("POST {\"x\":\0}", 12));
}

TEST_F(FetchTest, ErrorStatusesAreAnswers)
{
    server.routes().Get("/missing", [](httplib::Request const&, httplib::Response& response) {
        response.status = 404;
        response.set_content("no such thing", "text/plain");
    });
    server.routes().Get("/broken",
                        [](httplib::Request const&, httplib::Response& response) { response.status = 500; });
    // Error statuses arrive as ordinary heads: /missing carries a body, /broken none, and both
    // status texts follow from the status alone.
    for (auto [path, status, text] :
         {std::tuple{"/missing", 404L, "Not Found"}, std::tuple{"/broken", 500L, "Internal Server Error"}}) {
        FetchRequest request;
        request.url = server.url(path);
        auto fetch = start(request);
        auto head = head_of(*fetch);
        ASSERT_TRUE(head.ok()) << path;
        EXPECT_EQ(head.value().status, status) << path;
        EXPECT_EQ(head.value().status_text, text) << path;
    }
}

struct RedirectCase {
    friend void PrintTo(RedirectCase const& c, std::ostream* out) { *out << c.name; }
    std::string name;
    RedirectMode mode;
    long max_redirects;
    std::string path;
    long status; // 0: the request fails
    std::string final_path;
};

class RedirectTest : public FetchTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectTest, FollowsAsAsked)
{
    auto const& param = GetParam();
    // /hop/N answers a 302 to /hop/N-1 until /hop/0 answers "arrived", so /hop/3 takes three
    // redirects: a limit of 3 ends at /hop/0 with 200, a limit of 2 fails on the third hop.
    server.routes().Get("/hop/(\\d+)", [](httplib::Request const& request, httplib::Response& response) {
        int left = std::stoi(request.matches[1]);
        if (left == 0)
            response.set_content("arrived", "text/plain");
        else
            response.set_redirect("/hop/" + std::to_string(left - 1), 302);
    });
    // Redirects to a file: URL, for the case that a redirect into another scheme fails even in
    // Follow mode with a limit of 20.
    server.routes().Get("/to-file", [](httplib::Request const&, httplib::Response& response) {
        response.set_redirect("file:///etc/passwd", 302);
    });
    FetchRequest request;
    request.url = server.url(param.path);
    request.redirect = param.mode;
    request.max_redirects = param.max_redirects;
    auto fetch = start(request);
    auto head = head_of(*fetch);
    if (param.status == 0) {
        EXPECT_FALSE(head.ok());
        return;
    }
    ASSERT_TRUE(head.ok()) << head.error().message;
    EXPECT_EQ(head.value().status, param.status);
    // The head's url is where the request ended: /hop/0 after following, and the requested /hop/3
    // in Manual mode.
    EXPECT_EQ(head.value().url, server.url(param.final_path));
    // In Manual mode the first answer is itself the head, so its Location is the next hop from
    // /hop/3.
    if (param.mode == RedirectMode::Manual)
        EXPECT_EQ(header(head.value(), "Location"), "/hop/2");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RedirectTest,
    ::testing::Values(
        RedirectCase{"FollowWithinLimit", RedirectMode::Follow, 3, "/hop/3", 200, "/hop/0"},
        RedirectCase{"FollowPastLimit", RedirectMode::Follow, 2, "/hop/3", 0, ""},
        RedirectCase{"ManualGivesTheRedirect", RedirectMode::Manual, 20, "/hop/3", 302, "/hop/3"},
        RedirectCase{"ErrorRefuses", RedirectMode::Error, 20, "/hop/3", 0, ""},
        RedirectCase{"ErrorWithoutRedirectPasses", RedirectMode::Error, 20, "/hop/0", 200, "/hop/0"},
        RedirectCase{"NeverToAnotherScheme", RedirectMode::Follow, 20, "/to-file", 0, ""}),
    [](auto const& info) { return info.param.name; });

TEST_F(FetchTest, ChunkedBodyArrivesPieceByPieceWhileTheServerStillSends)
{
    auto released = server.released();
    // The provider writes the first piece, then blocks on released() until the server is
    // destroyed, so the second piece is never sent while the test runs.
    server.routes().Get("/chunked", [released](httplib::Request const&, httplib::Response& response) {
        // Not a text type, so the server sends it uncompressed, piece by piece.
        response.set_chunked_content_provider(
            "application/octet-stream", [released](size_t, httplib::DataSink& sink) {
                sink.write("first,", 6);
                released.wait(); // the rest only once the test has seen the first piece
                sink.write("second", 6);
                sink.done();
                return true;
            });
    });
    FetchRequest request;
    request.url = server.url("/chunked");
    auto fetch = start(request);
    ASSERT_TRUE(head_of(*fetch).ok());
    auto first = chunk_of(*fetch);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first.value().bytes, "first,");
    EXPECT_FALSE(first.value().done);
    // Not yet released: the server is holding back, and cancelling answers the waiting read.
    std::promise<Result<FetchChunk, FetchFailure>> waiting;
    // A new chunk handler is registered while the server still holds back; cancel must answer that
    // pending read with the failure "cancelled" rather than leave it waiting.
    fetch->on_chunk([&](auto chunk) { waiting.set_value(std::move(chunk)); });
    fetch->cancel();
    auto cancelled = waiting.get_future();
    ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
    auto got = cancelled.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "cancelled");
}

TEST_F(FetchTest, LargeChunkedBodyIsWhole)
{
    std::string expected;
    // 200000 bytes of a repeating alphabet, so any lost, doubled or reordered piece changes the
    // comparison.
    for (int i = 0; i < 200000; ++i)
        expected += static_cast<char>('a' + i % 26);
    server.routes().Get("/big", [expected](httplib::Request const&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/octet-stream", [expected](size_t offset, httplib::DataSink& sink) {
                // Offset is the count of bytes already written; pieces are 7000 bytes, so the body
                // goes out as 28 full pieces (196000 bytes) and a last one of 4000, after which
                // done is signalled.
                auto piece = std::min<std::size_t>(7000, expected.size() - offset);
                sink.write(expected.data() + offset, piece);
                if (offset + piece == expected.size())
                    sink.done();
                return true;
            });
    });
    FetchRequest request;
    request.url = server.url("/big");
    auto fetch = start(request);
    ASSERT_TRUE(head_of(*fetch).ok());
    auto body = body_of(*fetch);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body.value(), expected);
}

TEST_F(FetchTest, CancelBeforeTheHeadAnswersTheWaitingSend)
{
    auto released = server.released();
    // Shared so the handler can signal after the test has moved on; it marks that the request
    // reached the server, so cancel happens while the answer is held back.
    auto arrived = std::make_shared<std::promise<void>>();
    server.routes().Get("/slow", [released, arrived](httplib::Request const&, httplib::Response& response) {
        arrived->set_value();
        // Bounded wait: the handler goes on after 10 s, or sooner once the server's destructor
        // releases it.
        released.wait_for(10s);
        response.set_content("late", "text/plain");
    });
    FetchRequest request;
    request.url = server.url("/slow");
    auto fetch = start(request);
    std::promise<Result<FetchHead, FetchFailure>> waiting;
    fetch->on_head([&](auto head) { waiting.set_value(std::move(head)); });
    // Cancelled while the server holds the answer.
    ASSERT_EQ(arrived->get_future().wait_for(30s), std::future_status::ready);
    fetch->cancel();
    auto head = waiting.get_future();
    ASSERT_EQ(head.wait_for(5s), std::future_status::ready);
    auto got = head.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "cancelled");
}

TEST_F(FetchTest, TransportFailureAndOtherSchemesAreFailures)
{
    // A file: URL and an unparsable one fail at start itself, while a closed port only fails once
    // the head is asked for.
    EXPECT_FALSE(Fetch::start(FetchRequest{.url = "file:///etc/passwd"}, nullptr).ok());
    EXPECT_FALSE(Fetch::start(FetchRequest{.url = "not a url"}, nullptr).ok());
    // A port nobody listens on (the server's port, after it is gone).
    std::string closed;
    {
        // This server is destroyed at the end of the block, leaving its port without a listener.
        Server gone;
        closed = gone.url("/");
    }
    auto fetch = start(FetchRequest{.url = closed});
    EXPECT_FALSE(head_of(*fetch).ok());
}

TEST_F(FetchTest, CookiesAreKeptAcrossRequestsAndInTheFile)
{
    server.routes().Get("/set", [](httplib::Request const&, httplib::Response& response) {
        response.set_header("Set-Cookie", "session=abc123; Path=/; Max-Age=3600");
        response.set_content("set", "text/plain");
    });
    server.routes().Get("/get", [](httplib::Request const& request, httplib::Response& response) {
        response.set_content(request.get_header_value("Cookie"), "text/plain");
    });
    auto file = folder / ".cookies";
    {
        // Both requests share one jar, so the cookie set by /set is sent by /get in the same run.
        auto jar = CookieJar::create(file).value();
        auto set = start(FetchRequest{.url = server.url("/set")}, jar);
        ASSERT_TRUE(body_of(*set).ok());
        auto get = start(FetchRequest{.url = server.url("/get")}, jar);
        auto body = body_of(*get);
        ASSERT_TRUE(body.ok());
        EXPECT_EQ(body.value(), "session=abc123");
    }
    // The file was written by the first transfer's end; a new jar (the next start) reads it.
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("abc123"), std::string::npos);
    // The file must be complete with no leftover .cookies.tmp, and readable and writable by its
    // owner only.
    EXPECT_FALSE(std::filesystem::exists(folder / ".cookies.tmp"));
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A fresh jar built from the same file: the cookie can only come from what the file holds.
    auto jar = CookieJar::create(file).value();
    auto get = start(FetchRequest{.url = server.url("/get")}, jar);
    auto body = body_of(*get);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body.value(), "session=abc123");
}

} // namespace
} // namespace corvelin::http

namespace corvelin::app {
namespace {

struct ScopeCase {
    std::string url;
    bool allowed;
    friend void PrintTo(ScopeCase const& c, std::ostream* out) { *out << c.url; }
};

class UrlScopeTest : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(UrlScopeTest, MatchesTheMainWindowPatterns)
{
    std::vector<Scope> scopes{
        {R"([{"url":"https://*:*"},{"url":"http://*:*"},{"url":"https://*.corvelin.app/*"}])",
         R"([{"url":"https://blocked.test/*"}])"}};
    EXPECT_EQ(url_in_scope(GetParam().url, scopes), GetParam().allowed) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, UrlScopeTest,
    ::testing::Values(ScopeCase{"https://example.com/a/b?c=d", true},
                      ScopeCase{"http://127.0.0.1:8080/", true}, ScopeCase{"HTTPS://API.Example.com", true},
                      ScopeCase{"https://blocked.test/x", false}, ScopeCase{"ftp://example.com/", false},
                      ScopeCase{"file:///etc/passwd", false}, ScopeCase{"not a url", false}));

TEST(UrlScope, PortAndPathPatterns)
{
    // A subdomain wildcard with a path prefix: only /api/ paths on hosts under corvelin.app pass.
    std::vector<Scope> only_api{{R"([{"url":"https://*.corvelin.app/api/*"}])", "[]"}};
    EXPECT_TRUE(url_in_scope("https://sync.corvelin.app/api/v1", only_api));
    EXPECT_FALSE(url_in_scope("https://sync.corvelin.app/other", only_api));
    EXPECT_FALSE(url_in_scope("https://sync.corvelin.app:8443/api/v1", only_api)); // no port: default only
    // A host that merely contains corvelin.app but ends in another domain does not match the
    // subdomain wildcard.
    EXPECT_FALSE(url_in_scope("https://corvelin.app.evil.test/api/v1", only_api));
    // With no scopes at all, no URL is in scope.
    EXPECT_FALSE(url_in_scope("https://example.com/", {}));
}

} // namespace
} // namespace corvelin::app
