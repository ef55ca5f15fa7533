#pragma once

// Runs the real program (corvelin_testable) for a test: a private X server
// (Xvfb), a private session bus, a fresh HOME and runtime folder, and a
// connection to the program's test hook.

#include "test_support.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvelin::test {

// A child process in its own process group; the group is killed when it goes.
class Child {
public:
    static std::unique_ptr<Child> spawn(std::vector<std::string> argv, std::vector<std::string> env,
                                        std::filesystem::path const& output);
    ~Child();

    pid_t pid() const { return m_pid; }
    // The exit code once the process has ended within the wait.
    std::optional<int> wait(std::chrono::milliseconds wait);
    bool running();

private:
    explicit Child(pid_t pid) : m_pid(pid) {}
    pid_t m_pid;
    std::optional<int> m_status;
};

// One sandbox per test: folders, display and bus.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();

    std::filesystem::path const& root() const { return m_root; }
    std::filesystem::path home() const { return m_root / "home"; }
    std::filesystem::path local_data() const { return home() / ".local/share/app.corvelin"; }
    std::vector<std::string> environment() const;
    // Lets the programs started from now on reach this sound server ("unix:/path"); without
    // it they find none.
    void use_sound_server(std::string address) { m_sound_server = std::move(address); }
    // The stand-in addresses programs started from now on get ($CORVELIN_TEST_ENDPOINTS). By
    // default every outside address is a closed loopback port, so nothing leaves the machine.
    void set_endpoints(nlohmann::json const& endpoints) const;
    std::filesystem::path endpoints_file() const { return m_root / "endpoints.json"; }
    // Writes what the programs started in this sandbox printed to standard error:
    // the first thing to read when a case fails on CI.
    void print_program_output() const;
    // Sets a variable for the programs started from now on, replacing the sandbox's own value
    // (a test that brings its own sound server points PULSE_SERVER at it).
    void set_variable(std::string const& name, std::string const& value);
    // The X display, ":N".
    std::string const& display() const { return m_display; }

private:
    std::filesystem::path m_root;
    std::string m_display;
    std::string m_bus;
    std::string m_sound_server;
    pid_t m_xvfb_pid = -1;
    std::unique_ptr<Child> m_dbus;
    std::vector<std::pair<std::string, std::string>> m_variables;
};

class Program {
public:
    // Starts the program with the extra arguments; waits for its test hook.
    static std::unique_ptr<Program> start(Sandbox const& sandbox, std::vector<std::string> args = {},
                                          std::string const& name = "program");
    // Starts the program without waiting for a hook (a second start).
    static std::unique_ptr<Child> start_plain(Sandbox const& sandbox, std::vector<std::string> args,
                                              std::string const& name);

    ~Program();

    nlohmann::json request(nlohmann::json const& request);
    // Sends a request whose answer may never come (the program ends on it).
    void send(nlohmann::json const& request);
    nlohmann::json state(std::string const& window) { return request({{"op", "state"}, {"window", window}}); }
    // {outcome, value} of a command called as the given window.
    std::pair<std::string, std::string> invoke(std::string const& window, std::string const& command,
                                               std::string const& args = "{}",
                                               std::string const& origin = "local");
    // Runs an async function body in the page; answers its JSON value (throws when the script fails).
    // `wait` bounds one attempt (the hook's own limit is 30 s).
    nlohmann::json eval(std::string const& window, std::string const& script,
                        std::optional<std::chrono::milliseconds> wait = std::nullopt);
    // Waits until the window's page has loaded and has the bridge.
    void wait_for_page(std::string const& window);

    std::string output() const;
    Child& child() { return *m_child; }

private:
    Program(std::unique_ptr<Child> child, std::filesystem::path output, int fd)
        : m_child(std::move(child)), m_output(std::move(output)), m_fd(fd)
    {}
    std::unique_ptr<Child> m_child;
    std::filesystem::path m_output;
    int m_fd;
    std::string m_buffer;
};

// Script lines for a page script: the page's stores, reached through the mounted application
// (as the component kit's own devtools do), as `player` and `queue`, and `text(role)`, the text
// of the first element with that data-role. The bar and the queue drawer read the same stores.
inline constexpr char const* page_stores = R"(
    const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia;
    const player = pinia._s.get('playerStore');
    const queue = pinia._s.get('playlistStore');
    const text = (role) => document.querySelector(`[data-role=${role}]`)?.textContent?.trim() ?? null;
)";

// Script lines for a page script: the store "config" of the main page, as `config`.
inline constexpr char const* page_config_store = R"(
    const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia;
    const config = pinia._s.get('config');
)";

// Polls until the predicate holds or the wait is over. A predicate here usually asks the
// program through its hook, so it is asked less often than a plain wait_until would.
template <typename F>
bool eventually(F&& predicate, std::chrono::milliseconds wait = std::chrono::seconds(20))
{
    return testing::wait_until(std::forward<F>(predicate), wait, std::chrono::milliseconds(50));
}

// Runs an async function body in the page as a job of its own and waits, asking in short
// evals, until it has settled: long work (the fill, a screen scrolled page by page on a loaded
// machine) is not bound by the hook's limit on one answer. Answers the body's JSON value;
// throws with the page's error.
inline nlohmann::json page_job(Program& program, std::string const& body,
                               std::chrono::seconds limit = std::chrono::minutes(10))
{
    static int next = 0;
    auto const id = std::to_string(++next);
    auto const started = std::chrono::steady_clock::now();
    program.eval("main", "const jobs = (window.__benchJobs ?"
                         "?= {}); jobs['" +
                             id +
                             "'] = { done: false };\n"
                             "(async () => {\n" +
                             body + "\n})().then((value) => { jobs['" + id +
                             "'] = { done: true, value: JSON.stringify(value ?? null) }; }, "
                             "(error) => { jobs['" +
                             id +
                             "'] = { done: true, error: String(error && error.stack || error) }; });\n"
                             "return true;");
    nlohmann::json outcome;
    bool settled = eventually(
        [&] {
            try {
                outcome = program.eval("main", "return window.__benchJobs?.['" + id + "'] ?? null",
                                       std::chrono::milliseconds(5000));
            } catch (std::exception const&) {
                // The page is busy: ask again.
                return false;
            }
            return outcome.is_object() && outcome.value("done", false);
        },
        limit);
    auto const took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cerr << "  (page job " << id << ": " << took << " s)" << std::endl;
    if (!settled)
        throw std::runtime_error("page job " + id + " did not settle");
    program.eval("main", "delete window.__benchJobs['" + id + "']; return true;");
    if (outcome.contains("error"))
        throw std::runtime_error("page job " + id + " failed: " + outcome.at("error").get<std::string>());
    return nlohmann::json::parse(outcome.at("value").get<std::string>());
}

// Makes a default application for http and https in the HOME that only appends each address it
// is given, a line each, to the log (returned): the user's browser, as the program's tests see it.
std::filesystem::path record_default_browser(std::filesystem::path const& home,
                                             std::filesystem::path const& log);

} // namespace corvelin::test
