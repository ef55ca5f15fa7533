// The HTTP, cross-origin fetch, window, dialog and menu commands as pages call
// them: the real program under Xvfb, a loopback server in the test.

#include "program.h"

#include <httplib.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <future>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

namespace corvelin::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class LoopbackServer {
public:
    LoopbackServer()
    {
        // Binding before listening fixes the port, so url() is usable before the thread starts.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Polls every 5 ms until listening has begun, so that a request sent right after
        // construction is not refused.
        while (!m_server.is_running())
            std::this_thread::sleep_for(5ms);
    }
    ~LoopbackServer()
    {
        // stop() makes listen_after_bind return; without it, join() would block forever.
        m_server.stop();
        m_thread.join();
    }
    httplib::Server& routes() { return m_server; }
    // The path is appended as given: url("") yields the base with no trailing slash.
    std::string url(std::string const& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

// Decodes standard padded base64 through libsodium. A decoded result is never longer than its
// text, so text.size() bytes suffice, and the string is then cut to the decoded length. Any
// invalid character throws, since no characters are set to be ignored.
std::string unbase64(std::string const& text)
{
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        throw std::runtime_error("bad base64");
    out.resize(length);
    return out;
}

// Every test gets a fresh sandbox and a fresh loopback server; members are destroyed in reverse
// order, so the server stops before the sandbox goes.
class ServicesTest : public ::testing::Test {
protected:
    Sandbox sandbox;
    LoopbackServer server;

    void TearDown() override
    {
        if (!HasFailure())
            return;
        sandbox.print_program_output();
    }

    // The answer's JSON value; fails the test on a rejection.
    static json resolved(std::pair<std::string, std::string> const& answer)
    {
        // The EXPECT records a rejection, but parsing still goes on, so a rejection's text must
        // itself be JSON or parse throws.
        EXPECT_EQ(answer.first, "resolved") << answer.second;
        return json::parse(answer.second);
    }
};

// Covers a redirected GET with a page-given User-Agent, the status text, the body read in chunks,
// the end of the id, and the stored cookie.
TEST_F(ServicesTest, HttpFetchSendAndReadBodyFromMain)
{
    server.routes().Get("/hello", [](httplib::Request const& request, httplib::Response& response) {
        response.status = 201;
        response.set_header("Set-Cookie", "token=t1; Path=/; Max-Age=600");
        // Echoing the incoming User-Agent as X-Agent lets the test see which agent the native
        // request sent.
        response.set_header("X-Agent", request.get_header_value("User-Agent"));
        response.set_content("hello from loopback", "application/octet-stream");
    });
    server.routes().Get("/moved", [](httplib::Request const&, httplib::Response& response) {
        // Going through /moved lets head["url"] show that the final URL is reported after the 302.
        response.set_redirect("/hello", 302);
    });
    auto program = Program::start(sandbox);
    program->wait_for_page("main");

    json config = {
        {"clientConfig",
         {{"method", "GET"}, {"url", server.url("/moved")}, {"headers", {{"User-Agent", "PageAgent/2"}}}}}};
    // fetch only registers the request and answers an unsigned id; fetch_send then performs it.
    auto rid = resolved(program->invoke("main", "plugin:http|fetch", config.dump()));
    ASSERT_TRUE(rid.is_number_unsigned());
    auto head = resolved(program->invoke("main", "plugin:http|fetch_send", json{{"rid", rid}}.dump()));
    EXPECT_EQ(head["status"], 201);
    EXPECT_EQ(head["statusText"], "Created");
    EXPECT_EQ(head["url"], server.url("/hello"));
    EXPECT_EQ(head["rid"], rid);
    bool agent_seen = false;
    // Headers come as [name, value] pairs, so the loop scans for the exact pair.
    for (auto const& pair : head["headers"])
        agent_seen = agent_seen || (pair[0] == "X-Agent" && pair[1] == "PageAgent/2");
    EXPECT_TRUE(agent_seen) << head.dump();

    std::string body;
    // Each chunk is base64 text plus a done flag; the cap of 100 reads keeps a stream that never
    // finishes from hanging the test.
    for (int i = 0; i < 100; ++i) {
        auto chunk =
            resolved(program->invoke("main", "plugin:http|fetch_read_body", json{{"rid", rid}}.dump()));
        body += unbase64(chunk["data"].get<std::string>());
        if (chunk["done"] == true)
            break;
    }
    EXPECT_EQ(body, "hello from loopback");
    // Done: the id is gone.
    EXPECT_EQ(program->invoke("main", "plugin:http|fetch_send", json{{"rid", rid}}.dump()).first, "rejected");

    // The cookie reached the file in the application data directory.
    ASSERT_TRUE(eventually([&] {
        // The cookie file is written apart from the fetch answers, so it is polled; the whole file
        // is read and searched for the cookie name.
        std::ifstream in(sandbox.local_data() / ".cookies");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.find("token") != std::string::npos;
    }));
}

// What a server sends cannot break the program: a header that is not UTF-8 arrives with U+FFFD, and
// an answer beyond 16 MiB is broken off with a clear error after what came.
TEST_F(ServicesTest, HttpAnswersFromOutsideAreBounded)
{
    server.routes().Get("/huge", [](httplib::Request const&, httplib::Response& response) {
        // A lone 0xE9 byte is not valid UTF-8, so the header must come back with the replacement
        // character.
        response.set_header("X-Name", "caf\xe9");
        // 16 << 20 is 16777216; 4096 more bytes puts the body just over the limit.
        response.set_content(std::string((std::size_t{16} << 20) + 4096, 'x'), "application/json");
    });
    auto program = Program::start(sandbox);
    program->wait_for_page("main");

    auto rid = resolved(program->invoke("main", "plugin:http|fetch",
                                        json{{"clientConfig", {{"url", server.url("/huge")}}}}.dump()));
    auto head = resolved(program->invoke("main", "plugin:http|fetch_send", json{{"rid", rid}}.dump()));
    // EF BF BD is the UTF-8 encoding of U+FFFD, so "caf\xe9" must arrive as "caf" followed by
    // U+FFFD.
    EXPECT_NE(std::find(head["headers"].begin(), head["headers"].end(), json({"X-Name", "caf\xef\xbf\xbd"})),
              head["headers"].end())
        << head.dump();

    std::size_t read = 0;
    std::pair<std::string, std::string> answer;
    // Reads until a rejection or a done chunk, summing decoded bytes; the loop ends on the limit
    // error.
    for (;;) {
        answer = program->invoke("main", "plugin:http|fetch_read_body", json{{"rid", rid}}.dump());
        if (answer.first != "resolved" || json::parse(answer.second)["done"] == true)
            break;
        read += unbase64(json::parse(answer.second)["data"].get<std::string>()).size();
    }
    // The last answer must be exactly the rejection naming 16777216 bytes, not a done chunk.
    EXPECT_EQ(answer,
              std::make_pair(std::string("rejected"), json("answer larger than 16777216 bytes").dump()));
    // What arrived before the error never exceeds the limit.
    EXPECT_LE(read, std::size_t{16} << 20);
    // The oversized answer ends the request but not the program.
    EXPECT_TRUE(program->child().running());
}

TEST_F(ServicesTest, HttpRefusalsAndFailures)
{
    // Answers only once the test lets it.
    std::promise<void> release;
    // The shared_future is captured by value, so the handler owns its copy; wait_for(60s) bounds
    // the handler even if release is never set.
    auto released = release.get_future().share();
    server.routes().Get("/slow", [released](httplib::Request const&, httplib::Response& response) {
        released.wait_for(60s);
        response.set_content("late", "text/plain");
    });
    auto program = Program::start(sandbox);
    program->wait_for_page("main");

    // Each case must be refused at fetch time: a file: URL, a header value carrying CR LF, an
    // unknown redirect mode, and a call from the splashscreen window.
    struct Case {
        std::string window;
        json config;
    };
    for (auto const& c : {
             Case{"main", {{"url", "file:///etc/passwd"}}},
             Case{"main", {{"url", server.url("/x")}, {"headers", {{"X-Bad", "a\r\nInjected: yes"}}}}},
             Case{"main", {{"url", server.url("/x")}, {"redirect", "sometimes"}}},
             Case{"splashscreen", {{"url", server.url("/x")}}},
         }) {
        auto answer = program->invoke(c.window, "plugin:http|fetch", json{{"clientConfig", c.config}}.dump());
        EXPECT_EQ(answer.first, "rejected") << c.config.dump() << " " << answer.second;
    }

    // Cancelling a request whose answer is still on its way answers the waiting send at once.
    auto cancelled = program->eval("main", R"(
        const invoke = window.__CORVELIN__.invoke;
        const rid = await invoke('plugin:http|fetch', {clientConfig: {url: ')" +
                                               server.url("/slow") + R"('}});
        const send = invoke('plugin:http|fetch_send', {rid}).then(() => 'resolved', (error) => String(error));
        await new Promise((done) => setTimeout(done, 200));
        await invoke('plugin:http|fetch_cancel', {rid});
        const outcome = await send;
        const again = await invoke('plugin:http|fetch_read_body', {rid}).then(() => 'resolved', (error) => String(error));
        return [outcome, again];
    )");
    // The server still holds its answer: only the cancel can have ended the send.
    release.set_value();
    // The cancelled send answers "cancelled", and a body read afterwards finds the id removed.
    EXPECT_EQ(cancelled, json({"cancelled", "unknown request id"}));

    // Nobody listens: a transport failure, not an answer.
    std::string closed;
    {
        // The server binds and is destroyed at the end of this scope, so its port had a listener a
        // moment ago and has none now.
        LoopbackServer gone;
        closed = gone.url("/");
    }
    // fetch itself resolves because no connection is made yet; the refused connection shows up
    // only at fetch_send.
    auto failing = resolved(
        program->invoke("main", "plugin:http|fetch", json{{"clientConfig", {{"url", closed}}}}.dump()));
    EXPECT_EQ(program->invoke("main", "plugin:http|fetch_send", json{{"rid", failing}}.dump()).first,
              "rejected");
}

// Plain page fetch() calls to loopback http are checked for status, JSON body, redirect flags, a
// POST body, a streamed body, and abort and refusal errors.
TEST_F(ServicesTest, PageFetchOfLoopbackHttpGoesThroughTheNativeSide)
{
    server.routes().Get("/data", [](httplib::Request const& request, httplib::Response& response) {
        response.set_header("X-Agent", request.get_header_value("User-Agent"));
        response.set_content(R"({"answer":42})", "application/json");
    });
    server.routes().Post("/echo", [](httplib::Request const& request, httplib::Response& response) {
        // 418 with the received Content-Type and body lets the test check what the native side
        // sent.
        response.status = 418;
        response.set_content(request.get_header_value("Content-Type") + "|" + request.body,
                             "application/octet-stream");
    });
    server.routes().Get("/stream", [](httplib::Request const&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
                // 300 pieces of 10000 bytes are written before offset reaches 3000000 and the
                // stream ends.
                if (offset >= 3000000) {
                    sink.done();
                    return true;
                }
                // The letter changes with each piece: offset 0 gives 'a', 10000 gives 'b', and
                // 260000 wraps back to 'a'.
                std::string piece(10000, static_cast<char>('a' + offset / 10000 % 26));
                sink.write(piece.data(), piece.size());
                return true;
            });
    });
    server.routes().Get("/moved", [](httplib::Request const&, httplib::Response& response) {
        response.set_redirect("/data", 302);
    });
    auto program = Program::start(sandbox);
    program->wait_for_page("main");

    auto got = program->eval("main", R"(
        const base = ')" + server.url("") +
                                         R"(';
        const data = await fetch(base + '/data');
        const json = await data.json();
        const moved = await fetch(base + '/moved');
        const echo = await fetch(base + '/echo', {method: 'POST', body: new URLSearchParams({a: '1', b: 'x y'})});
        const reader = (await fetch(base + '/stream')).body.getReader();
        let total = 0, pieces = 0;
        for (;;) {
            const {value, done} = await reader.read();
            if (done) break;
            total += value.length;
            pieces += 1;
        }
        let pageOwn;
        try { await window.__CORVELIN_PAGE_FETCH__(base + '/data'); pageOwn = 'fetched'; }
        catch (error) { pageOwn = error.name; }
        return {
            status: data.status, answer: json.answer, type: data.headers.get('content-type'),
            agentIsPages: data.headers.get('x-agent') === navigator.userAgent,
            movedUrl: moved.url, redirected: moved.redirected,
            echoStatus: echo.status, echo: await echo.text(),
            total, pieces, pageOwn
        };
    )");
    EXPECT_EQ(got["status"], 200);
    EXPECT_EQ(got["answer"], 42);
    EXPECT_EQ(got["type"], "application/json");
    // The native request carries the page's own navigator.userAgent.
    EXPECT_EQ(got["agentIsPages"], true);
    EXPECT_EQ(got["movedUrl"], server.url("/data"));
    EXPECT_EQ(got["redirected"], true);
    EXPECT_EQ(got["echoStatus"], 418);
    // URLSearchParams sets the form content type with charset, and the space in "x y" becomes '+'.
    EXPECT_EQ(got["echo"], "application/x-www-form-urlencoded;charset=UTF-8|a=1&b=x+y");
    // 300 × 10000 = 3000000 bytes, and more than one read shows the body was streamed rather than
    // delivered whole.
    EXPECT_EQ(got["total"], 3000000);
    EXPECT_GT(got["pieces"].get<int>(), 1);
    // The page's own fetch is bound by the pages' connect-src policy; the native path is not.
    EXPECT_EQ(got["pageOwn"], "TypeError");

    // Aborting rejects with AbortError; a closed port rejects with TypeError.
    std::string closed;
    {
        // Same closed-port trick as in the refusal test.
        LoopbackServer gone;
        closed = gone.url("/");
    }
    // Aborting right after the call must reject the pending response with AbortError.
    auto errors = program->eval("main", R"(
        const controller = new AbortController();
        const pending = fetch(')" + server.url("/stream") +
                                            R"(', {signal: controller.signal})
            .then((response) => response.arrayBuffer());
        controller.abort();
        const aborted = await pending.then(() => 'resolved', (error) => error.name);
        const refused = await fetch(')" + closed +
                                            R"(').then(() => 'resolved', (error) => error.name);
        return [aborted, refused];
    )");
    EXPECT_EQ(errors, json({"AbortError", "TypeError"}));
}

TEST_F(ServicesTest, TestEndpointsPointTheProgramAtStandIns)
{
    // Handlers run on server threads while the test polls seen, so both sides lock the mutex.
    std::mutex mutex;
    std::vector<std::string> seen; // Protected by mutex
    server.routes().Post(
        R"(/sonrel/(.*))", [&](httplib::Request const& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            seen.push_back(request.path);
            response.set_content(R"({"code":200,"msg":"success","data":null})", "application/json");
        });
    // The unknown key "notAnEndpoint" sits beside backendBase, and the program is still expected
    // to reach its main page.
    sandbox.set_endpoints({{"backendBase", server.url("/sonrel")}, {"notAnEndpoint", "http://127.0.0.1:9"}});
    auto program = Program::start(sandbox);
    program->wait_for_page("main");
    // The start-up's client report and remote switch reach the stand-in, not the built-in host.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return std::find(seen.begin(), seen.end(), "/sonrel/client/whoami") != seen.end() &&
               std::find(seen.begin(), seen.end(), "/sonrel/sos") != seen.end();
    }));
    // The program's output must contain no ".invalid" text.
    EXPECT_EQ(program->output().find(".invalid"), std::string::npos);
    EXPECT_EQ(program->eval("main", "return window.__CORVELIN_TEST_ENDPOINTS__.backendBase"),
              server.url("/sonrel"));
    // The first program is stopped before the same sandbox is reused for the failing starts.
    program.reset();

    // A file that is not an object of texts ends the start with a clear message.
    for (auto const* text : {"[1]", R"({"backendBase": 5})", "not json"}) {
        SCOPED_TRACE(text);
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the start.
        std::ofstream(sandbox.endpoints_file()) << text;
        auto child = Program::start_plain(sandbox, {}, "bad-endpoints");
        EXPECT_EQ(child->wait(std::chrono::seconds(20)), 1);
    }
    // The output file is read once, after all three starts.
    std::ifstream out(sandbox.root() / "bad-endpoints.out");
    std::string printed{std::istreambuf_iterator<char>(out), {}};
    EXPECT_NE(printed.find("is not a JSON object"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\"backendBase\" in"), std::string::npos) << printed;
}

TEST_F(ServicesTest, WindowOperationsActOnTheCallingWindow)
{
    auto program = Program::start(sandbox);
    program->wait_for_page("main");
    // Waiting for visibility first keeps is_visible from racing the window's initial show.
    ASSERT_TRUE(eventually([&] { return program->state("main").value("visible", false); }));
    // Each call goes to the main window and must resolve.
    auto ask = [&](std::string const& command, std::string const& args = "{}") {
        return resolved(program->invoke("main", "plugin:window|" + command, args));
    };

    EXPECT_EQ(ask("is_visible"), true);
    EXPECT_EQ(ask("hide"), nullptr);
    // The window state the program reports agrees with the page's answer.
    EXPECT_FALSE(program->state("main").value("visible", true));
    EXPECT_EQ(ask("is_visible"), false);
    EXPECT_EQ(ask("show"), nullptr);
    EXPECT_EQ(ask("set_focus"), nullptr);
    EXPECT_EQ(ask("is_visible"), true);

    // Without a window manager these stay requests; the answers still come.
    for (auto const* command : {"minimize", "maximize", "internal_toggle_maximize", "start_dragging"})
        EXPECT_EQ(ask(command), nullptr) << command;
    // A boolean value is accepted, and is_fullscreen then reports false; the non-boolean "yes" is
    // rejected.
    EXPECT_EQ(ask("set_fullscreen", R"({"value":false})"), nullptr);
    EXPECT_EQ(ask("is_fullscreen"), false);
    EXPECT_EQ(program->invoke("main", "plugin:window|set_fullscreen", R"({"value":"yes"})").first,
              "rejected");

    // The splash window is granted nothing.
    EXPECT_EQ(program->invoke("splashscreen", "plugin:window|hide").first, "rejected");

    // Closing "main" only hides it.
    EXPECT_EQ(ask("close"), nullptr);
    // Close is polled because hiding is observed through the reported state.
    ASSERT_TRUE(eventually([&] { return !program->state("main").value("visible", true); }));
    EXPECT_TRUE(program->state("main").value("exists", false));
}

TEST_F(ServicesTest, DialogsShowAndAnswerThePage)
{
    auto program = Program::start(sandbox);
    program->wait_for_page("main");
    // open_dialogs asks the program's control channel for the dialogs now showing.
    auto open_dialogs = [&] { return program->request({{"op", "dialogs"}})["dialogs"]; };

    // accept picks the positive or negative answer, path is the chosen file or folder if any,
    // expected is the value the page must receive, and kind is the dialog type reported.
    struct Case {
        std::string name;
        std::string command;
        json args;
        bool accept;
        std::optional<std::string> path;
        json expected;
        std::string kind; // of the dialog shown
    };
    auto folder = sandbox.root().string();
    // An error message answers true when closed, YesNo answers true or false, a chooser answers
    // the chosen path, and a cancelled chooser answers null.
    std::vector<Case> cases{
        {"MessageClosed",
         "message",
         {{"title", "Corvelin"}, {"message", "Playback failed"}, {"kind", "error"}},
         true,
         std::nullopt,
         true,
         "message"},
        {"QuestionYes",
         "message",
         {{"title", "Corvelin"}, {"message", "Delete?"}, {"buttons", "YesNo"}},
         true,
         std::nullopt,
         true,
         "message"},
        {"QuestionNo",
         "message",
         {{"title", "Corvelin"}, {"message", "Delete?"}, {"kind", "warning"}, {"buttons", "YesNo"}},
         false,
         std::nullopt,
         false,
         "message"},
        {"FolderPicked",
         "open",
         {{"title", "Music folder"}, {"directory", true}, {"defaultPath", folder}},
         true,
         folder,
         folder,
         "chooser"},
        // Without a default path the chooser shows "Recent": the answer selects the folder first.
        {"FolderPickedWithoutDefault",
         "open",
         {{"title", "Music folder"}, {"directory", true}},
         true,
         folder,
         folder,
         "chooser"},
        {"FolderCancelled",
         "open",
         {{"title", "Music folder"}, {"directory", true}},
         false,
         std::nullopt,
         nullptr,
         "chooser"},
        {"SavePath",
         "save",
         {{"title", "Export"}, {"defaultPath", folder + "/list.json"}},
         true,
         folder + "/list.json",
         folder + "/list.json",
         "chooser"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Started from the page and left running: the answer comes when the dialog is answered.
        program->eval("main", "window.__dialog = 'waiting'; window.__CORVELIN__.invoke('plugin:dialog|" +
                                  c.command + "', " + json(c.args.dump()).dump() +
                                  ").then((value) => { window.__dialog = {value}; },"
                                  " (error) => { window.__dialog = {error}; }); return null;");
        // Exactly one dialog must be open before it is inspected.
        ASSERT_TRUE(eventually([&] { return open_dialogs().size() == 1; }));
        auto shown = open_dialogs()[0];
        EXPECT_EQ(shown["kind"], c.kind);
        EXPECT_EQ(shown["title"], c.args["title"]);
        if (c.kind == "message")
            EXPECT_EQ(shown["message"], c.args["message"]);
        // While the dialog is open, the page is still waiting.
        EXPECT_EQ(program->eval("main", "return window.__dialog;"), "waiting");

        json answer = {{"op", "answer_dialog"}, {"accept", c.accept}};
        if (c.path)
            answer["path"] = *c.path;
        // found is true only if there was an open dialog to answer.
        EXPECT_EQ(program->request(answer)["found"], true);
        json result;
        ASSERT_TRUE(eventually([&] {
            result = program->eval("main", "return window.__dialog;");
            return result != "waiting";
        }));
        EXPECT_EQ(result, json({{"value", c.expected}}));
        // Answering closes the dialog, so the next case starts with none open.
        EXPECT_TRUE(open_dialogs().empty());
    }

    // An unknown kind is refused, and the splashscreen window may not open dialogs.
    EXPECT_EQ(program->invoke("main", "plugin:dialog|message", R"({"message":"x","kind":"loud"})").first,
              "rejected");
    EXPECT_EQ(program->invoke("splashscreen", "plugin:dialog|message", R"({"message":"x"})").first,
              "rejected");
}

TEST_F(ServicesTest, ContextMenuAnswersTheChosenItem)
{
    auto program = Program::start(sandbox);
    program->wait_for_page("main");
    ASSERT_TRUE(eventually([&] { return program->state("main").value("visible", false); }));
    // The items are a plain entry, a separator, a disabled entry, and a sub-menu holding
    // playlist:7.
    auto const items =
        json{{"items",
              {{{"id", "play"}, {"text", "Play"}},
               {{"separator", true}},
               {{"id", "delete"}, {"text", "Delete"}, {"enabled", false}},
               {{"text", "Add to playlist"}, {"items", {{{"id", "playlist:7"}, {"text", "Evening"}}}}}}}};
    // Started from the page and left running; the answer lands in window[slot].
    auto popup = [&](std::string const& slot) {
        program->eval("main",
                      "window." + slot + " = 'waiting'; window.__CORVELIN__.invoke('plugin:menu|popup', " +
                          json(items.dump()).dump() + ").then((value) => { window." + slot +
                          " = {value}; }, (error) => { window." + slot + " = {error}; }); return null;");
    };
    // eventually's result is ignored; after a timeout the last value, "waiting", is returned and
    // the comparison fails.
    auto answer = [&](std::string const& slot) {
        json result;
        eventually([&] {
            result = program->eval("main", "return window." + slot + ";");
            return result != "waiting";
        });
        return result;
    };
    // Polls for up to 3 seconds; the assignment inside the check keeps the last found value, so a
    // disabled item costs the full 3 seconds.
    auto choose = [&](std::string const& id) {
        bool found = false;
        eventually(
            [&] {
                return found = program->request({{"op", "choose_menu_item"}, {"id", id}})["found"];
            },
            3s);
        return found;
    };

    popup("__first");
    EXPECT_FALSE(choose("delete"));    // disabled
    EXPECT_TRUE(choose("playlist:7")); // inside the sub-menu
    EXPECT_EQ(answer("__first"), json({{"value", "playlist:7"}}));

    // A second menu closes the first without a choice.
    popup("__second");
    // The second menu must be pending before the third is opened.
    ASSERT_TRUE(eventually([&] { return program->eval("main", "return window.__second;") == "waiting"; }));
    popup("__third");
    // Opening the third menu settles the second with null.
    EXPECT_EQ(answer("__second"), json({{"value", nullptr}}));
    EXPECT_TRUE(choose("play"));
    EXPECT_EQ(answer("__third"), json({{"value", "play"}}));

    // An item with no id and no sub-items is refused.
    EXPECT_EQ(program->invoke("main", "plugin:menu|popup", R"({"items":[{"text":"no id"}]})").first,
              "rejected");
}

TEST_F(ServicesTest, UpdaterRefusesToCheckWithoutABuiltInKey)
{
    auto program = Program::start(sandbox);
    program->wait_for_page("main");
    // This build carries no public key, so nothing could be verified: no check at all.
    auto checked = program->invoke("main", "plugin:updater|check");
    EXPECT_EQ(checked.first, "rejected");
    EXPECT_EQ(checked.second, R"("no updater public key is built in")");
    // install is refused as well, since without a check there is nothing to install.
    EXPECT_EQ(program->invoke("main", "plugin:updater|install").first, "rejected");
}

} // namespace
} // namespace corvelin::test
