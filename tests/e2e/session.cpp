/*
 * Drives a started program end to end for one test. The constructor prepares the sandbox: an
 * optional sound server, proxy variables aimed at a closed port, loopback exempted from them, and
 * a fresh screenshot folder. The program is then started, restarted and stopped, and tests wait on
 * its windows, page scripts and output. User input goes to the X display through external tools
 * run by capture. A target point comes from a page script that reports an element's position,
 * offset by the window's on-screen area, which is found by matching X window geometry. Every
 * method that reaches the program through program() throws until start has been called.
 */
#include "session.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvelin::e2e {
namespace {

// Port 9 (discard) on loopback: nothing listens there, and no test server can be given it.
constexpr char const* closed_proxy = "http://127.0.0.1:9";

// A non-empty environment variable overrides the built-in folder; inside a test, the folder gains
// a suite.name subfolder, which is wiped and recreated so each run starts empty.
std::filesystem::path screenshot_folder()
{
    char const* root = std::getenv("CORVELIN_E2E_SCREENSHOTS");
    std::filesystem::path folder = root && *root ? root : CORVELIN_E2E_SCREENSHOTS;
    if (auto const* info = ::testing::UnitTest::GetInstance()->current_test_info())
        folder /= std::string(info->test_suite_name()) + "." + info->name();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// Runs a tool to its end and answers its standard output; throws when it fails.
std::string capture(std::vector<std::string> argv, std::vector<std::string> const& env)
{
    // The parent reads the pipe until end of file and only then reaps the child, so a tool whose
    // output fills the pipe cannot block on it.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        std::vector<char*> args, vars;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        // The copies of argv and env provide the mutable char buffers execvpe needs; the child's
        // environment is exactly env, and if exec fails the child exits with 127, which the parent
        // reports as a failure.
        auto copy = env;
        for (auto& var : copy)
            vars.push_back(var.data());
        vars.push_back(nullptr);
        ::execvpe(args[0], args.data(), vars.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char chunk[4096];
    ssize_t got;
    // read returns 0 once the child exits, because the parent closed its own copy of the write end
    // first.
    while ((got = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A nonzero exit or death by signal throws with whatever output was read; standard error is
    // not captured.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed: " + text);
    return text;
}

} // namespace

Session::Session(SoundServer sound)
{
    if (sound == SoundServer::Started) {
        m_sound = std::make_unique<testing::PulseServer>();
        // The sound server lives as long as the session, and its address reaches the program
        // through the sandbox's variables.
        m_sandbox.set_variable("PULSE_SERVER", m_sound->environment().at("PULSE_SERVER"));
    }
    // Every listed proxy variable points at the closed port, and no_proxy exempts loopback, so
    // requests go straight to the local servers.
    for (auto const* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
        m_sandbox.set_variable(name, closed_proxy);
    m_sandbox.set_variable("no_proxy", "127.0.0.1,localhost");
    m_sandbox.set_variable("NO_PROXY", "127.0.0.1,localhost");
    m_screenshots = screenshot_folder();
}

Session::~Session()
{
    // Ends a running program even when the test never stopped it.
    stop();
}

void Session::set_endpoint(std::string const& key, std::string const& url)
{
    // The record may already hold the sandbox's own stand-in addresses: only this key changes.
    auto file = m_sandbox.root() / "endpoints.json";
    // A file that is missing, not valid JSON or not an object counts as empty.
    json endpoints = json::object();
    if (std::ifstream in(file); in)
        endpoints = json::parse(in, nullptr, false);
    if (!endpoints.is_object())
        endpoints = json::object();
    endpoints[key] = url;
    std::ofstream(file) << endpoints.dump(2);
    m_sandbox.set_variable("CORVELIN_TEST_ENDPOINTS", file.string());
}

test::Program& Session::start(std::string const& name)
{
    // Assigning destroys any program started before.
    m_program = test::Program::start(m_sandbox, {}, name);
    return *m_program;
}

test::Program& Session::program()
{
    if (!m_program)
        throw std::logic_error("the program was not started");
    return *m_program;
}

void Session::stop()
{
    m_program.reset();
}

test::Program& Session::restart(std::string const& name)
{
    // Quitting from the tray must end the process with status 0 within the default wait; a timeout
    // gives no value, which also differs from 0, so it throws too.
    if (quit_from_tray() != 0)
        throw std::runtime_error("the program did not quit from the tray");
    stop();
    return start(name);
}

bool Session::wait_window(std::string const& label, Visibility visibility, std::chrono::milliseconds wait)
{
    // Polls the label's state until the wanted visibility holds or the wait runs out; Hidden means
    // the window exists but is not visible, and Gone means it no longer exists.
    return test::eventually(
        [&] {
            auto state = program().state(label);
            bool exists = state.value("exists", false);
            bool shown = exists && state.value("visible", false);
            switch (visibility) {
            case Visibility::Shown:
                return shown;
            case Visibility::Hidden:
                return exists && !shown;
            case Visibility::Gone:
                return !exists;
            }
            return false;
        },
        wait);
}

json Session::eval(std::string const& script, std::string const& window)
{
    return program().eval(window, script);
}

bool Session::wait_page(std::string const& predicate, std::chrono::milliseconds wait,
                        std::string const& window)
{
    return test::eventually(
        [&] {
            try {
                // Only a result of exactly JSON true counts; a script error or failed evaluation
                // counts as not yet, and polling goes on.
                return eval(predicate, window) == true;
            } catch (std::exception const&) {
                return false;
            }
        },
        wait);
}

ScreenArea Session::area_of(std::string const& window)
{
    auto state = program().state(window);
    // The window's width and height from the program's state are matched against X window
    // geometry, so among visible windows of equal size the first one listed wins.
    if (!state.value("exists", false) || !state.value("visible", false))
        throw std::runtime_error("window " + window + " is not shown");
    int width = state.value("width", 0);
    int height = state.value("height", 0);
    // Every window of the program is titled "Corvelin"; the hook's size tells them apart.
    std::istringstream ids(run_x_tool({"xdotool", "search", "--onlyvisible", "--name", "^Corvelin$"}));
    std::string id;
    while (ids >> id) {
        std::istringstream shell(run_x_tool({"xdotool", "getwindowgeometry", "--shell", id}));
        ScreenArea area;
        std::string line;
        while (std::getline(shell, line)) {
            auto equals = line.find('=');
            if (equals == std::string::npos)
                continue;
            auto key = line.substr(0, equals);
            // stoi throws on a value that is not a number, ending the search with that exception;
            // keys other than X, Y, WIDTH and HEIGHT are parsed and ignored.
            int value = std::stoi(line.substr(equals + 1));
            if (key == "X")
                area.x = value;
            else if (key == "Y")
                area.y = value;
            else if (key == "WIDTH")
                area.width = value;
            else if (key == "HEIGHT")
                area.height = value;
        }
        if (area.width == width && area.height == height)
            return area;
    }
    throw std::runtime_error("no X window of " + window);
}

void Session::click(std::string const& selector, std::string const& window)
{
    auto [x, y] = screen_point(selector, 0.5, 0.5, window, Scroll::Centre);
    run_x_tool({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

void Session::type_text(std::string const& text)
{
    // xdotool types a character the keyboard map lacks (any CJK one) by binding it to a spare
    // key first; at a quick pace the next binding can overtake the key press and a character is
    // lost, so such text is typed slowly.
    bool const beyond_ascii =
        std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    run_x_tool({"xdotool", "type", "--delay", beyond_ascii ? "150" : "30", text});
}

bool Session::fill(std::string const& selector, std::string const& text, std::string const& window)
{
    // The selector and the text are quoted as JSON for the script, and the field's value must
    // equal the text exactly.
    auto const shows_text =
        "return document.querySelector(" + json(selector).dump() + ")?.value === " + json(text).dump();
    // Makes up to three rounds of click, select all and type, each waiting up to five seconds for
    // the value; false means all three rounds failed.
    for (int attempt = 0; attempt < 3; ++attempt) {
        click(selector, window);
        press_key("ctrl+a");
        type_text(text);
        if (wait_page(shows_text, 5s, window))
            return true;
    }
    return false;
}

void Session::press_key(std::string const& key)
{
    run_x_tool({"xdotool", "key", key});
}

std::filesystem::path Session::screenshot(std::string const& name, std::string const& window, Capture capture)
{
    // What the page last changed is in the page's frames two frames later, and on the screen once
    // the window has drawn a frame after that.
    if (capture == Capture::Painted) {
        eval("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return "
             "true",
             window);
        // Throws rather than capturing when the program reports no frame drawn for the window.
        auto painted = program().request({{"op", "painted"}, {"window", window}});
        if (!painted.value("painted", false))
            throw std::runtime_error("the window " + window + " drew no frame: " + painted.dump());
    }
    auto area = area_of(window);
    char number[8];
    // The count runs across the whole session; for example, the third screenshot named list
    // becomes 03-list.png.
    std::snprintf(number, sizeof number, "%02d-", ++m_screenshot_count);
    auto file = m_screenshots / (number + name + ".png");
    // Grabs one frame of exactly the window's area at its screen offset, without the pointer.
    run_x_tool({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                std::to_string(area.width) + "x" + std::to_string(area.height), "-i",
                m_sandbox.display() + "+" + std::to_string(area.x) + "," + std::to_string(area.y),
                "-frames:v", "1", file.string()});
    return file;
}

std::string Session::output() const
{
    // Empty before start and after stop.
    return m_program ? m_program->output() : std::string();
}

bool Session::wait_output(std::string const& text, std::chrono::milliseconds wait)
{
    return test::eventually([&] { return output().find(text) != std::string::npos; }, wait);
}

std::optional<int> Session::quit_from_tray(std::chrono::milliseconds wait)
{
    // Picks the tray's quit item, then waits up to wait for the child to exit; no value means it
    // had not exited in time.
    program().send({{"op", "tray"}, {"id", "quit"}});
    return program().child().wait(wait);
}

// Only the sandbox's display, a fixed PATH and the locale reach the tool.
std::string Session::run_x_tool(std::vector<std::string> argv) const
{
    // A UTF-8 locale: xdotool reads the text it types in the locale's encoding.
    return capture(std::move(argv),
                   {"DISPLAY=" + m_sandbox.display(), "PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C.UTF-8"});
}

std::pair<int, int> Session::screen_point(std::string const& selector, double x, double y,
                                          std::string const& window, Scroll scroll)
{
    // Centre scrolls the element to the middle of the view; otherwise nearest scrolls only as much
    // as needed to show it.
    std::string const place = scroll == Scroll::Centre ? "'center'" : "'nearest'";
    auto script = "const element = document.querySelector(" + json(selector).dump() + R"();
        if (!element) throw new Error('nothing matches');
        element.scrollIntoView({block: )" +
                  place + ", inline: " + place + R"(});
        // The page hears of the scroll a frame later; a click before that would be followed
        // by a scroll event (which closes drop-downs, for one).
        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        const box = element.getBoundingClientRect();
        return [Math.round(box.left + box.width * )" +
                  std::to_string(x) + "), Math.round(box.top + box.height * " + std::to_string(y) + ")];";
    // The script returns viewport coordinates at the fractions x and y of the element's box;
    // adding the window's screen origin turns them into screen coordinates.
    auto point = eval(script, window);
    auto area = area_of(window);
    return {area.x + point.at(0).get<int>(), area.y + point.at(1).get<int>()};
}

void Session::double_click(std::string const& selector, std::string const& window)
{
    auto [x, y] = screen_point(selector, 0.5, 0.5, window);
    // Two clicks 80 ms apart make the double click.
    run_x_tool({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "--repeat",
                "2", "--delay", "80", "1"});
}

void Session::context_click(std::string const& selector, std::string const& window)
{
    auto [x, y] = screen_point(selector, 0.5, 0.5, window);
    // Button 3 is the right button.
    run_x_tool({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "3"});
}

void Session::hover(std::string const& selector, std::string const& window)
{
    auto [x, y] = screen_point(selector, 0.5, 0.5, window);
    // Moves the pointer only; --sync waits until it has arrived.
    run_x_tool({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
}

void Session::click_at(std::string const& selector, double x, double y, std::string const& window)
{
    // x and y are fractions of the element's box; for example, 0 and 0 aim at its top left corner.
    auto [screen_x, screen_y] = screen_point(selector, x, y, window);
    run_x_tool(
        {"xdotool", "mousemove", "--sync", std::to_string(screen_x), std::to_string(screen_y), "click", "1"});
}

void Session::drag(std::string const& from, std::string const& to, double to_y, std::string const& window)
{
    auto [start_x, start_y] = screen_point(from, 0.5, 0.5, window);
    // to_y picks a height within the target; for example, 0.25 aims a quarter of the way down from
    // its top edge.
    auto [end_x, end_y] = screen_point(to, 0.5, to_y, window);
    // Lists that draw their own drag follow the pointer's moves: many small ones, a moment apart.
    std::vector<std::string> argv = {
        "xdotool", "mousemove", "--sync", std::to_string(start_x), std::to_string(start_y), "mousedown",
        "1",       "sleep",     "0.1"};
    // Twenty moves, 40 ms apart; with a start y of 100 and an end y of 300, step 5 goes to 100 +
    // 200 * 5 / 20 = 150.
    int const steps = 20;
    for (int step = 1; step <= steps; ++step) {
        argv.insert(argv.end(),
                    {"mousemove", std::to_string(start_x + (end_x - start_x) * step / steps),
                     std::to_string(start_y + (end_y - start_y) * step / steps), "sleep", "0.04"});
    }
    // Pauses before releasing so the list settles on the last position.
    argv.insert(argv.end(), {"sleep", "0.3", "mouseup", "1"});
    run_x_tool(argv);
}

bool Session::choose_menu_item(std::string const& id)
{
    // False when the reply lacks found or says no item with this id was found.
    return program().request({{"op", "choose_menu_item"}, {"id", id}}).value("found", false);
}

} // namespace corvelin::e2e
