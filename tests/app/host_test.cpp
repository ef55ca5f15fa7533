// The real program under Xvfb, driven through its test hook.

#include "program.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

namespace corvelin::test {
namespace {

using nlohmann::json;

class HostTest : public ::testing::Test {
protected:
    Sandbox sandbox;

    void TearDown() override
    {
        if (!HasFailure())
            return;
        sandbox.print_program_output();
    }

    static bool visible(Program& program, std::string const& window)
    {
        auto state = program.state(window);
        return state.value("exists", false) && state.value("visible", false);
    }
    static bool exists(Program& program, std::string const& window)
    {
        return program.state(window).value("exists", false);
    }
};

TEST_F(HostTest, SplashGivesWayToMainWhichHidesOnCloseAndQuitsFromTray)
{
    auto program = Program::start(sandbox);

    // The splash appears once its page is there, never empty, and the main page only starts
    // loading once the splash's document has arrived (the hook may answer before either).
    ASSERT_TRUE(eventually([&] { return visible(*program, "splashscreen"); }));
    auto splash_page = program->eval("splashscreen", R"(
        const loader = document.querySelector('.loader');
        const navigation = performance.getEntriesByType('navigation')[0];
        return { complete: document.readyState === 'complete',
                 word: loader ? getComputedStyle(loader, '::before').content : '',
                 arrived: performance.timeOrigin + (navigation ? navigation.responseStart : 0) })");
    EXPECT_EQ(splash_page.value("complete", false), true) << splash_page.dump();
    EXPECT_EQ(splash_page.value("word", ""), "\"CORVELIN\"") << splash_page.dump();
    double main_started = 0;
    ASSERT_TRUE(eventually([&] {
        try {
            // Each attempt is short: a script that reaches the window while its first document
            // is being replaced by its page is never answered.
            main_started =
                program
                    ->eval("main", "return location.protocol === 'app:' ? performance.timeOrigin : 0",
                           std::chrono::milliseconds(3000))
                    .get<double>();
        } catch (std::exception const&) {
            // Between two documents.
        }
        return main_started > 0;
    }));
    // Both clocks are the wall clock; a millisecond of rounding either way.
    EXPECT_GE(main_started + 1, splash_page.value("arrived", 0.0)) << splash_page.dump();

    // The windows as configured, before the main page ends the splash.
    auto splash = program->state("splashscreen");
    EXPECT_EQ(splash.value("visible", false), true);
    EXPECT_EQ(splash.value("width", 0), 500);
    EXPECT_EQ(splash.value("height", 0), 300);
    EXPECT_EQ(splash.value("decorated", true), false);
    EXPECT_EQ(splash.value("resizable", true), false);
    auto main = program->state("main");
    ASSERT_TRUE(main.value("exists", false));
    EXPECT_EQ(main.value("width", 0), 1000);
    EXPECT_EQ(main.value("height", 0), 700);
    EXPECT_EQ(main.value("decorated", true), false);
    EXPECT_EQ(main.value("resizable", false), true);

    // The main page calls "loading_complete" itself once mounted.
    ASSERT_TRUE(eventually([&] { return visible(*program, "main"); }));
    EXPECT_FALSE(exists(*program, "splashscreen"));
    EXPECT_EQ(program->state("main").value("uri", ""), "app://localhost/index.html");
    // The guest reached the main layout: sidebar, header and the first-run configuration file.
    EXPECT_EQ(program->eval("main", "return !!document.querySelector('.layout .layout-aside') && "
                                    "!!document.querySelector('.layout .layout-header')"),
              true);
    EXPECT_TRUE(std::filesystem::exists(sandbox.local_data() / ".config"));

    // A second call changes nothing.
    EXPECT_EQ(program->invoke("main", "loading_complete").second, "null");
    EXPECT_TRUE(visible(*program, "main"));

    // "main" cannot shrink below its minimum size.
    program->request({{"op", "resize"}, {"window", "main"}, {"width", 400}, {"height", 300}});
    EXPECT_TRUE(eventually([&] {
        auto state = program->state("main");
        return state.value("width", 0) >= 1000 && state.value("height", 0) >= 700;
    }));

    // Closing hides; the tray and "loading_complete" bring it back.
    program->request({{"op", "close"}, {"window", "main"}});
    ASSERT_TRUE(eventually([&] { return !visible(*program, "main"); }));
    EXPECT_TRUE(exists(*program, "main"));
    EXPECT_TRUE(program->child().running());
    EXPECT_EQ(program->request({{"op", "tray"}, {"id", "show_and_focus"}}).value("found", false), true);
    ASSERT_TRUE(eventually([&] { return visible(*program, "main"); }));

    program->request({{"op", "close"}, {"window", "main"}});
    ASSERT_TRUE(eventually([&] { return !visible(*program, "main"); }));
    EXPECT_EQ(program->invoke("main", "loading_complete").first, "resolved");
    EXPECT_TRUE(visible(*program, "main"));

    // An unknown menu id is only logged.
    EXPECT_EQ(program->request({{"op", "tray"}, {"id", "bogus"}}).value("found", true), false);
    EXPECT_TRUE(eventually(
        [&] { return program->output().find("menu item \"bogus\" not handled") != std::string::npos; }));
    EXPECT_TRUE(program->child().running());

    program->send({{"op", "tray"}, {"id", "quit"}});
    EXPECT_EQ(program->child().wait(std::chrono::seconds(15)), 0);

    // The log went to standard output and to the log file.
    std::ifstream log_file(sandbox.local_data() / "logs/Corvelin.log");
    std::string log_text((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
    EXPECT_NE(log_text.find("[corvelin_lib][info] menu item \"bogus\" not handled"), std::string::npos);
}

struct PageWaitCase {
    char const* name;
    char const* page_wait_ms; // empty: the test build's own wait
    bool splash_held;         // the splash's page waits for the test, as the main window's always does
    bool slow;
};

void PrintTo(PageWaitCase const& c, std::ostream* out)
{
    *out << c.name;
}

class HostPageWaitTest : public HostTest, public ::testing::WithParamInterface<PageWaitCase> {};

// A visible window appears once its page is in, or when the page wait is over, whichever comes
// first; a page that comes later arrives in the shown window, and the start goes on either way.
TEST_P(HostPageWaitTest, SplashAppearsWithItsPageOrWhenTheWaitIsOver)
{
    auto const& c = GetParam();
    if (*c.page_wait_ms)
        sandbox.set_variable("CORVELIN_TEST_PAGE_WAIT_MS", c.page_wait_ms);
    // The main page waits for the test, so that the splash stays until the test is done with it.
    sandbox.set_variable("CORVELIN_TEST_HOLD_PAGES",
                         c.splash_held ? "/splashscreen,/index.html" : "/index.html");
    auto program = Program::start(sandbox);
    auto const slow_line = "the page of splashscreen is slow; showing the window";
    auto pages = [&](char const* which) {
        return program->request({{"op", "held_pages"}}).value(which, json::array());
    };
    auto held = [&] { return pages("held"); };
    auto release = [&](std::string const& path) {
        return program->request({{"op", "release_page"}, {"path", path}}).value("found", false);
    };

    // Whether the splash shows its page: the page's own document, loaded. A script that reaches
    // the window while its first document is being replaced by another (the page is held, or
    // on its way) may go unanswered, or come back empty (null): neither is the page. Where the
    // page is expected, the answer is waited for; where it may be on its way, one attempt is
    // bounded and the caller asks again.
    json splash_page = json::object();
    auto page_in = [&](std::optional<std::chrono::milliseconds> attempt) {
        try {
            auto answer = program->eval("splashscreen", R"(
                const loader = document.querySelector('.loader');
                return { complete: location.protocol === 'app:' && document.readyState === 'complete',
                         word: loader ? getComputedStyle(loader, '::before').content : '' })",
                                        attempt);
            if (answer.is_object())
                splash_page = answer;
            else
                return false;
        } catch (std::exception const&) {
            return false;
        }
        return splash_page.value("complete", false);
    };
    auto const one_attempt = std::chrono::milliseconds(2000);

    ASSERT_TRUE(eventually([&] { return visible(*program, "splashscreen"); }));
    // Shown with its page, or without it: its document has not been answered yet.
    auto unanswered = pages("unanswered");
    EXPECT_EQ(std::find(unanswered.begin(), unanswered.end(), "/splashscreen") != unanswered.end(),
              c.splash_held)
        << unanswered;
    // Shown once its page had loaded, the window answers from it; shown without it, whatever
    // answers is not the page.
    EXPECT_EQ(page_in(c.splash_held ? std::optional(one_attempt) : std::nullopt), !c.splash_held)
        << splash_page.dump();
    if (c.splash_held) {
        EXPECT_TRUE(eventually([&] { return program->output().find(slow_line) != std::string::npos; }));
        // The main page waited for the splash's wait to end, not for its page; the splash's own
        // request may come before or after it.
        ASSERT_TRUE(eventually([&] {
            return held() == json::array({"/index.html", "/splashscreen"});
        })) << held();
        EXPECT_TRUE(visible(*program, "splashscreen"));
        ASSERT_TRUE(release("/splashscreen"));
        // The page arrives in the window shown without it.
        ASSERT_TRUE(eventually([&] { return page_in(one_attempt); })) << splash_page.dump();
    }
    EXPECT_EQ(splash_page.value("word", ""), "\"CORVELIN\"") << splash_page.dump();
    EXPECT_TRUE(visible(*program, "splashscreen"));

    ASSERT_TRUE(eventually([&] { return held() == json::array({"/index.html"}); }));
    ASSERT_TRUE(release("/index.html"));
    ASSERT_TRUE(eventually([&] { return visible(*program, "main"); }));
    EXPECT_FALSE(exists(*program, "splashscreen"));
    EXPECT_EQ(held(), json::array());
    EXPECT_EQ(program->output().find(slow_line) != std::string::npos, c.slow) << program->output();
    EXPECT_EQ(program->output().find("the page of main is slow"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Pages, HostPageWaitTest,
                         ::testing::Values(PageWaitCase{"PageInTime", "", false, false},
                                           PageWaitCase{"PageHeldBack", "100", true, true}),
                         [](auto const& info) { return std::string(info.param.name); });

// The web processes the program started: its children named WebKitWebProcess.
std::vector<pid_t> web_processes_of(pid_t program)
{
    std::vector<pid_t> found;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid ...
        auto open = line.find('(');
        auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == program && line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces"))
            found.push_back(std::stoi(line.substr(0, open)));
    }
    return found;
}

TEST_F(HostTest, AWebProcessThatEndsHasItsPageLoadedAgainWhileTheEngineGoesOn)
{
    auto program = Program::start(sandbox);
    ASSERT_TRUE(eventually([&] { return visible(*program, "main") && !exists(*program, "splashscreen"); }));
    program->wait_for_page("main");
    EXPECT_EQ(program->eval("main", "window.beforeTheCrash = true; return true"), true);

    auto killed = web_processes_of(program->child().pid());
    ASSERT_FALSE(killed.empty());
    for (auto pid : killed)
        ::kill(pid, SIGKILL);

    ASSERT_TRUE(
        eventually([&] { return program->output().find("web process of main ended") != std::string::npos; }));
    ASSERT_TRUE(eventually(
        [&] { return program->output().find("loading the page of main again") != std::string::npos; }));
    // A new document, in a new web process, with the bridge and the mounted application.
    ASSERT_TRUE(eventually([&] {
        try {
            return program->eval("main",
                                 "return window.beforeTheCrash === undefined && "
                                 "!!document.querySelector('#app')?.__vue_app__",
                                 std::chrono::seconds(5)) == true;
        } catch (std::exception const&) {
            return false; // between two documents
        }
    }));
    auto now_running = web_processes_of(program->child().pid());
    for (auto pid : killed)
        EXPECT_EQ(std::count(now_running.begin(), now_running.end(), pid), 0);
    EXPECT_TRUE(visible(*program, "main"));
    // The engine lives in the program, not in the page: it answers as before.
    EXPECT_EQ(program->invoke("main", "status").first, "resolved");
    EXPECT_TRUE(program->child().running());
}

struct CallCase {
    char const* window;
    char const* command;
    char const* args;
    char const* origin;
    char const* outcome;
    char const* value;
};

TEST_F(HostTest, CommandsPassTheCapabilityCheckByWindowAndOrigin)
{
    auto program = Program::start(sandbox);
    static CallCase const cases[] = {
        {"splashscreen", "plugin:fs|read_file", "{}", "local", "rejected",
         R"("plugin:fs|read_file not allowed on window \"splashscreen\"")"},
        {"main", "plugin:fs|watch", "{}", "local", "rejected",
         R"("plugin:fs|watch is permitted but not implemented")"},
        {"main", "plugin:fs|read_file", "{}", "remote", "rejected",
         R"("plugin:fs|read_file not allowed on window \"main\"")"},
        {"main", "plugin:shell|open", "{}", "local", "rejected",
         R"("plugin:shell|open not allowed on window \"main\"")"},
        {"main", "plugin:deep-link|get_current", "{}", "local", "resolved", "null"},
        {"splashscreen", "plugin:deep-link|get_current", "{}", "local", "rejected",
         R"("plugin:deep-link|get_current not allowed on window \"splashscreen\"")"},
        {"main", "play_sometime", "{}", "local", "rejected", R"("command play_sometime not found")"},
        {"main", "create_new_window", R"({"createNewWindow":{"url":"/"}})", "local", "rejected",
         R"("invalid args `createNewWindow` for command `create_new_window`: missing field `label`")"},
        {"main", "create_new_window",
         R"({"createNewWindow":{"url":"/settings","label":"main","title":"Again"}})", "local", "resolved",
         "null"},
        {"main", "create_new_window", R"({"createNewWindow":["splashscreen","extra","Extra"]})", "local",
         "resolved", "null"},
        {"extra", "plugin:window|show", "{}", "local", "rejected",
         R"("plugin:window|show not allowed on window \"extra\"")"},
        {"extra", "__test_echo", R"({"size":1500.0})", "local", "resolved",
         R"({"args":"{\"size\":1500.0}","window":"extra"})"},
        {"splashscreen", "loading_complete", "{}", "local", "resolved", "null"},
        // The engine's commands from the page, without a sound server.
        {"main", "status", R"({"extra":1})", "local", "resolved",
         R"({"play_status":"ERR","msg":"未找到可用的音频设备"})"},
        {"main", "dev_list", "{}", "local", "resolved", R"({"device_list":[],"cur_device":null})"},
        {"main", "reset", "{}", "local", "rejected", R"({"play_status":"ERR","msg":"未找到可用的音频设备"})"},
        {"main", "seek", R"({"val":1500})", "local", "resolved", "null"},
        {"main", "seek", R"({"val":1500.0})", "local", "rejected",
         R"("invalid args `val` for command `seek`: invalid type: floating point `1500.0`, expected u64")"},
        {"main", "ping_by_webdav", R"({"auth":{"url":"http://127.0.0.1:9"}})", "local", "resolved", "false"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + c.command + " " + c.args);
        auto [outcome, value] = program->invoke(c.window, c.command, c.args, c.origin);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(value, c.value);
    }
    auto labels = program->request({{"op", "windows"}}).at("labels");
    EXPECT_EQ(labels, json({"extra", "main"}));
}

TEST_F(HostTest, BridgeCarriesRawArgumentsAndEventsByWindow)
{
    auto program = Program::start(sandbox);
    program->wait_for_page("main");

    // The page's own text reaches the native side unchanged, with the window's label.
    auto echoed = program->eval("main", R"(
        return await window.__CORVELIN__.invoke('__test_echo', '{"size":1500.0,"big":123456789012345678901234567890}');
    )");
    EXPECT_EQ(echoed, json({{"window", "main"},
                            {"args", R"({"size":1500.0,"big":123456789012345678901234567890})"}}));

    // Rejections arrive as the thrown value; the bridge object cannot be replaced.
    auto refused = program->eval("main", R"(
        try { await window.__CORVELIN__.invoke('plugin:shell|open', '{}'); return 'resolved'; }
        catch (error) { window.__CORVELIN__ = null; return [error, !!window.__CORVELIN__]; }
    )");
    EXPECT_EQ(refused, json({"plugin:shell|open not allowed on window \"main\"", true}));

    // A subframe sees the channel too, but what it posts is refused.
    auto from_subframe = program->eval("main", R"(
        const frame = document.createElement('iframe');
        frame.srcdoc = '<p>inner</p>';
        await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
        const channel = frame.contentWindow.webkit.messageHandlers.corvelin;
        try { await channel.postMessage('"status"\n{}'); return 'answered'; }
        catch (error) { return String(error.message || error); }
    )");
    EXPECT_EQ(from_subframe, "the bridge takes messages from the top frame only");
    EXPECT_EQ(
        program->eval("main", "return await window.__CORVELIN__.invoke('__test_echo', '{}')").at("window"),
        "main");

    // Events go to "main" only, from a worker thread; unlisten stops them.
    auto const listen = R"(
        window.__got = [];
        const handler = (payload) => window.__got.push(payload);
        window.__CORVELIN__.listen('ontimeupdate', handler);
        window.__stop = () => window.__CORVELIN__.unlisten('ontimeupdate', handler);
        return true;
    )";
    ASSERT_EQ(program->eval("main", listen), true);
    program->request({{"op", "emit_main"},
                      {"event", "ontimeupdate"},
                      {"payload", R"({"total_duration":null,"current_duration":1500})"}});
    ASSERT_TRUE(eventually([&] { return program->eval("main", "return window.__got.length") == 1; }));
    EXPECT_EQ(program->eval("main", "return window.__got[0]"),
              json({{"total_duration", nullptr}, {"current_duration", 1500}}));
    // A listener that stays tells when a later event has reached the page.
    program->eval("main", R"(
        window.__seen = [];
        window.__CORVELIN__.listen('ontimeupdate', (payload) => window.__seen.push(payload));
        window.__stop();
        return true)");
    program->request({{"op", "emit_main"}, {"event", "ontimeupdate"}, {"payload", "not json"}});
    program->request({{"op", "emit_main"}, {"event", "ontimeupdate"}, {"payload", "2"}});
    ASSERT_TRUE(eventually([&] { return program->eval("main", "return window.__seen") == json({2}); }));
    EXPECT_EQ(program->eval("main", "return window.__got.length"), 1);
}

TEST_F(HostTest, PagesResolveOnTheAppSchemeAndFilesOnlyFromTheCaches)
{
    // Cover images live in the caches; the secret lies next to them.
    auto const svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="3" height="2"/>)";
    std::filesystem::create_directories(sandbox.local_data() / "caches");
    std::ofstream(sandbox.local_data() / "caches/cover.svg") << svg;
    std::ofstream(sandbox.local_data() / "secret.svg") << svg;
    std::filesystem::create_symlink(sandbox.local_data() / "secret.svg",
                                    sandbox.local_data() / "caches/link.svg");

    auto program = Program::start(sandbox);
    program->wait_for_page("main");

    auto page = program->eval("main", R"(
        const r = await fetch('/splashscreen');
        const text = await r.text();
        return { status: r.status, type: r.headers.get('content-type'),
                 csp: r.headers.get('content-security-policy') || '', splash: text.includes("content: 'CORVELIN'"),
                 secure: window.isSecureContext };
    )");
    EXPECT_EQ(page.at("status"), 200);
    EXPECT_EQ(page.at("type"), "text/html; charset=utf-8");
    EXPECT_NE(page.at("csp").get<std::string>().find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(page.at("splash"), true);
    EXPECT_EQ(page.at("secure"), true);

    auto fallback = program->eval("main", R"(
        const r = await fetch('/album/detail');
        return (await r.text()).includes('<div id="app">');
    )");
    EXPECT_EQ(fallback, true);

    // A file of the caches is served; anything outside them, however named, is not.
    auto files = program->eval("main", R"(
        const load = (path) => new Promise((resolve) => {
          const image = new Image();
          image.onload = () => resolve(image.naturalWidth);
          image.onerror = () => resolve('refused');
          image.src = 'asset://localhost' + encodeURI(path);
        });
        const root = ')" + sandbox.local_data().string() +
                                           R"(';
        return [await load(root + '/caches/cover.svg'), await load(root + '/secret.svg'),
                await load(root + '/caches/../secret.svg'), await load(root + '/caches/link.svg')];
    )");
    EXPECT_EQ(files, json({3, "refused", "refused", "refused"}));
    auto refusals = 0;
    for (auto at = program->output().find("asset protocol refused"); at != std::string::npos;
         at = program->output().find("asset protocol refused", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 3);

    // History-mode routes come back to the main page on reload.
    program->eval(
        "main",
        "window.__old = true; history.pushState({}, '', '/settings'); location.reload(); return true");
    ASSERT_TRUE(eventually([&] {
        try {
            return program->eval("main", "return !window.__old && document.readyState === 'complete'") ==
                   true;
        } catch (std::exception const&) {
            return false;
        }
    }));
    EXPECT_EQ(program->eval("main", "return [location.pathname, !!document.getElementById('app')]"),
              json({"/settings", true}));

    // The page cannot leave the app or open windows.
    auto labels_before = program->request({{"op", "windows"}}).at("labels");
    auto const logged_before = program->output().size();
    auto opened = program->eval("main", R"(
        const opened = window.open('https://example.com/');
        location.href = 'https://example.com/';
        return opened === null;
    )");
    EXPECT_EQ(opened, true);
    ASSERT_TRUE(eventually([&] {
        return program->output().find("refused navigation of main away from the app", logged_before) !=
               std::string::npos;
    }));

    EXPECT_EQ(program->eval("main", "return location.origin"), "app://localhost");
    auto labels = program->request({{"op", "windows"}}).at("labels");
    for (auto const& label : labels)
        EXPECT_NE(std::find(labels_before.begin(), labels_before.end(), label), labels_before.end()) << label;
}

TEST_F(HostTest, SecondStartHandsItsLinkToTheRunningInstance)
{
    auto first = Program::start(sandbox, {}, "first");
    first->wait_for_page("main");
    ASSERT_TRUE(eventually([&] { return visible(*first, "main"); }));
    first->request({{"op", "close"}, {"window", "main"}});
    ASSERT_TRUE(eventually([&] { return !visible(*first, "main"); }));
    ASSERT_EQ(first->eval("main", R"(
        window.__links = [];
        window.__CORVELIN__.listen('deep-link://new-url', (urls) => window.__links.push(...urls));
        return true;
    )"),
              true);

    std::string const link = "corvelin://authorized_sonrel?code=abc";
    auto second = Program::start_plain(sandbox, {link}, "second");
    EXPECT_EQ(second->wait(std::chrono::seconds(20)), 0);

    ASSERT_TRUE(eventually([&] { return first->eval("main", "return window.__links") == json({link}); }));
    EXPECT_TRUE(eventually([&] { return visible(*first, "main"); }));
    // The arguments are logged, the link's query (a sign-in code) redacted.
    EXPECT_NE(first->output().find("\", \"corvelin://authorized_sonrel?[redacted]\"]"), std::string::npos);
    EXPECT_EQ(first->output().find("code=abc"), std::string::npos);
    EXPECT_EQ(first->invoke("main", "plugin:deep-link|get_current").second, json({link}).dump());

    // A second start without arguments only brings "main" forward.
    first->request({{"op", "close"}, {"window", "main"}});
    ASSERT_TRUE(eventually([&] { return !visible(*first, "main"); }));
    auto third = Program::start_plain(sandbox, {}, "third");
    EXPECT_EQ(third->wait(std::chrono::seconds(20)), 0);
    EXPECT_TRUE(eventually([&] { return visible(*first, "main"); }));
    EXPECT_EQ(first->eval("main", "return window.__links.length"), 1);
}

// Links whose bytes are not UTF-8 (Latin-1 "é") reach the page with U+FFFD in their place, both
// from the first start's arguments and from a second start's.
TEST_F(HostTest, LinksThatAreNotUtf8ArriveWithReplacements)
{
    std::string const first_link = "corvelin://authorized_aliyun_drive?code=caf\xe9";
    std::string const kept_first = "corvelin://authorized_aliyun_drive?code=caf\xef\xbf\xbd";
    auto first = Program::start(sandbox, {first_link}, "first");
    first->wait_for_page("main");
    ASSERT_TRUE(eventually([&] { return visible(*first, "main"); }));
    EXPECT_EQ(first->invoke("main", "plugin:deep-link|get_current").second, json({kept_first}).dump());
    EXPECT_EQ(first->eval("main", R"(
        window.__links = [];
        window.__CORVELIN__.listen('deep-link://new-url', (urls) => window.__links.push(...urls));
        return true;
    )"),
              true);

    auto second = Program::start_plain(sandbox, {"corvelin://authorized_sonrel?code=\x80\xff"}, "second");
    EXPECT_EQ(second->wait(std::chrono::seconds(20)), 0);
    std::string const kept_second = "corvelin://authorized_sonrel?code=\xef\xbf\xbd\xef\xbf\xbd";
    ASSERT_TRUE(
        eventually([&] { return first->eval("main", "return window.__links") == json({kept_second}); }));
    EXPECT_EQ(first->invoke("main", "plugin:deep-link|get_current").second, json({kept_second}).dump());
    EXPECT_TRUE(first->child().running());
}

TEST_F(HostTest, IndexedDbSurvivesARestartAndFirstStartLinksCount)
{
    auto const store = R"(
        const db = await new Promise((resolve, reject) => {
          const open = indexedDB.open('probe', 1);
          open.onupgradeneeded = () => open.result.createObjectStore('keyval');
          open.onsuccess = () => resolve(open.result);
          open.onerror = () => reject(open.error);
        });
        const run = (mode, use) => new Promise((resolve, reject) => {
          const tx = db.transaction('keyval', mode);
          const request = use(tx.objectStore('keyval'));
          tx.oncomplete = () => resolve(request.result ?? null);
          tx.onerror = () => reject(tx.error);
        });
    )";
    {
        auto program = Program::start(sandbox, {}, "before");
        program->wait_for_page("main");
        EXPECT_EQ(program->eval("main", std::string(store) + R"(
            await run('readwrite', (s) => s.put({ path: '/caches/cover.png' }, 'cover'));
            return true;)"),
                  true);
        program->send({{"op", "tray"}, {"id", "quit"}});
        ASSERT_EQ(program->child().wait(std::chrono::seconds(15)), 0);
    }
    std::string const link = "corvelin://authorized_aliyun_drive?code=1";
    auto program = Program::start(sandbox, {link}, "after");
    program->wait_for_page("main");
    EXPECT_EQ(
        program->eval("main", std::string(store) + "return await run('readonly', (s) => s.get('cover'));"),
        json({{"path", "/caches/cover.png"}}));
    EXPECT_EQ(program->invoke("main", "plugin:deep-link|get_current").second, json({link}).dump());
}

std::string read_text(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A start that cannot use its folders, and what its message must hold.
struct StartFailure {
    char const* name;
    // Makes the folders unusable; answers the parts of the message.
    std::vector<std::string> (*prepare)(Sandbox& sandbox);
};

void PrintTo(StartFailure const& c, std::ostream* out)
{
    *out << c.name;
}

class StartFailureTest : public HostTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailureTest, IsToldInTheMainWindowAndADialogWhoseAnswerQuits)
{
    auto const parts = GetParam().prepare(sandbox);

    auto program = Program::start(sandbox);
    auto open_dialogs = [&] { return program->request({{"op", "dialogs"}})["dialogs"]; };
    // Within the start's usual time, generously: before, the splash stayed up alone for ever.
    ASSERT_TRUE(eventually([&] { return open_dialogs().size() == 1; }, std::chrono::seconds(40)));
    auto shown = open_dialogs()[0];
    EXPECT_EQ(shown["title"], "Corvelin");
    auto const message = shown["message"].get<std::string>();
    for (auto const& part : parts)
        EXPECT_NE(message.find(part), std::string::npos) << part << " in " << message;
    // The main window has taken the splash's place and shows the same message, and a way out.
    EXPECT_TRUE(visible(*program, "main"));
    EXPECT_FALSE(visible(*program, "splashscreen"));
    EXPECT_EQ(program->eval("main", R"(
        const screen = document.querySelector('[data-role=start-failure]');
        return [screen?.querySelector('p')?.textContent, screen?.querySelector('button')?.textContent];)"),
              json({message, "退出"}));

    EXPECT_EQ(program->request({{"op", "answer_dialog"}, {"accept", true}})["found"], true);
    EXPECT_EQ(program->child().wait(std::chrono::seconds(15)), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, StartFailureTest,
    ::testing::Values(
        // A file where the web view's storage folder belongs: nobody, root included, can open the
        // library there, as with a read-only data folder.
        StartFailure{"StorageThatCannotBeOpened",
                     [](Sandbox& sandbox) {
                         auto const storage = sandbox.local_data() / "webview";
                         std::filesystem::create_directories(sandbox.local_data());
                         std::ofstream(storage) << "not a folder";
                         return std::vector<std::string>{storage.string() + "\n", "错误：UnknownError: "};
                     }},
        // The page names files in JSON text, which holds only UTF-8: such a data folder cannot
        // reach it, and a start that went on would find none of its caches.
        StartFailure{"HomeWhosePathIsNotUtf8",
                     [](Sandbox& sandbox) {
                         sandbox.set_variable("HOME", (sandbox.root() / "home-\xff").string());
                         auto const shown = sandbox.root() / "home-\xEF\xBF\xBD/.local/share/app.corvelin";
                         return std::vector<std::string>{shown.string() + " is not UTF-8 and cannot be used"};
                     }}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(HostTest, ASilentCredentialServiceHoldsTheStartUpBrieflyWhileOtherCommandsAnswer)
{
    auto service =
        Child::spawn({CORVELIN_SILENT_SECRET_SERVICE}, sandbox.environment(), sandbox.root() / "secrets.out");
    ASSERT_TRUE(eventually(
        [&] { return read_text(sandbox.root() / "secrets.out").find("ready") != std::string::npos; }));
    // A start after the first: with a configuration file the start looks its credentials up.
    std::filesystem::create_directories(sandbox.local_data());
    std::ofstream(sandbox.local_data() / ".config") << R"({"ver": 0, "theme": "DARK"})";

    auto program = Program::start(sandbox);
    // The usual start plus the page's few seconds for the credentials, generously; each
    // unanswered bus call alone takes 25 s.
    ASSERT_TRUE(eventually([&] { return visible(*program, "main"); }, std::chrono::seconds(20)));

    // While a credential call of the page's waits, other commands are answered.
    program->eval("main", "window.__credential = 'waiting';"
                          "window.__CORVELIN__.invoke('plugin:credentials|get', { key: 'probe' })"
                          ".then((value) => { window.__credential = { value }; },"
                          " (error) => { window.__credential = { error: String(error) }; }); return null;");
    EXPECT_EQ(program->invoke("main", "status").first, "resolved");
    EXPECT_EQ(program->invoke("main", "plugin:log|log", R"({"level": "info", "message": "meanwhile"})").first,
              "resolved");
    EXPECT_EQ(program->eval("main", "return window.__credential;"), "waiting");

    // One warning for the whole start.
    auto const log = read_text(sandbox.local_data() / "logs/Corvelin.log");
    std::size_t warnings = 0;
    for (auto at = log.find("未应答"); at != std::string::npos; at = log.find("未应答", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u) << log;
}

} // namespace
} // namespace corvelin::test
