/*
 * Starts the program under test and what it needs as child processes, and talks to it over a Unix
 * socket. Sandbox makes a temporary root with a home and a runtime folder, an Xvfb display, a
 * private D-Bus session daemon and an endpoints file that points every service at port 9 on the
 * loopback address; environment() is the whole variable set each child gets. Child forks into its
 * own process group so that signals reach everything it starts. Program::start hands the program a
 * hook path, retries connecting until the program listens there, and then exchanges one JSON line
 * per request; invoke and eval build on request.
 */
#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvelin::test {
namespace {

// Throws rather than falling back to a default path, so a run without the built binary fails at
// once.
std::string program_path()
{
    char const* path = std::getenv("CORVELIN_TESTABLE");
    if (!path)
        throw std::runtime_error("CORVELIN_TESTABLE is not set");
    return path;
}

// Reads a line that a child writes to a pipe (Xvfb's display number, the bus address).
std::string read_line(int fd, std::chrono::milliseconds wait)
{
    // Polls in 100 ms slices until the deadline and reads one byte at a time, so nothing past the
    // newline is taken from the pipe. On end of file or timeout a partial line is still returned;
    // only an empty one throws. Xvfb writing "12\n" gives "12".
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char c;
        auto got = ::read(fd, &c, 1);
        if (got <= 0)
            break;
        if (c == '\n')
            return line;
        line += c;
    }
    if (line.empty())
        throw std::runtime_error("child wrote no line");
    return line;
}

} // namespace

std::unique_ptr<Child> Child::spawn(std::vector<std::string> argv, std::vector<std::string> env,
                                    std::filesystem::path const& output)
{
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    // Both the child and the parent call setpgid, so the group exists before either side goes on
    // and a kill of -pid cannot miss it.
    if (pid == 0) {
        ::setpgid(0, 0);
        if (!output.empty()) {
            int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        // argv and env are taken by value, so data() yields the mutable char* that execve wants.
        // execve does not search PATH, so argv[0] must be a full path; a failed exec ends the
        // child with 127.
        std::vector<char*> args, vars;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        for (auto& var : env)
            vars.push_back(var.data());
        vars.push_back(nullptr);
        ::execve(args[0], args.data(), vars.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    return std::unique_ptr<Child>(new Child(pid));
}

Child::~Child()
{
    // Only a child not yet reaped is asked to stop: SIGTERM to the whole group, up to 3 s, then
    // SIGKILL and up to 3 s more.
    if (!m_status) {
        ::kill(-m_pid, SIGTERM);
        if (!wait(std::chrono::seconds(3))) {
            ::kill(-m_pid, SIGKILL);
            wait(std::chrono::seconds(3));
        }
    }
    // Whatever the program left in its group (web processes) goes with it.
    ::kill(-m_pid, SIGKILL);
}

// Polls waitpid without blocking every 20 ms. The status is the exit code, or 128 plus the signal
// (SIGTERM, 15, gives 143), and once known it is kept, so later calls return at once.
std::optional<int> Child::wait(std::chrono::milliseconds wait)
{
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!m_status) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return m_status;
}

bool Child::running()
{
    // A zero wait makes exactly one waitpid check.
    return !wait(std::chrono::milliseconds(0));
}

Sandbox::Sandbox()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "corvelin-host-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_root = pattern;
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(m_root / "run");
    // The runtime folder is owner-only, as XDG_RUNTIME_DIR requires.
    std::filesystem::permissions(m_root / "run", std::filesystem::perms::owner_all);

    // Xvfb picks a free display itself and tells it through the pipe, so tests may run in parallel.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe failed");
    pid_t xvfb = ::fork();
    if (xvfb == 0) {
        ::setpgid(0, 0);
        ::close(pipe_fds[0]);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // The write end's descriptor number goes to Xvfb as text; the parent closes its own copy
        // so that read_line sees end of file if Xvfb dies.
        auto fd = std::to_string(pipe_fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
                 "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(xvfb, xvfb);
    ::close(pipe_fds[1]);
    m_display = ":" + read_line(pipe_fds[0], std::chrono::seconds(20));
    ::close(pipe_fds[0]);
    m_xvfb_pid = xvfb;

    auto bus_socket = (m_root / "bus").string();
    m_bus = "unix:path=" + bus_socket;
    m_dbus =
        Child::spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + m_bus},
                     {}, m_root / "dbus.log");
    // Waits up to 200 × 20 ms = 4 s for the bus socket to appear; if it never does, the
    // constructor goes on without failing.
    for (int i = 0; i < 200 && !std::filesystem::exists(bus_socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // Every endpoint the program may contact points at a port nothing answers on; catalogueWebHost
    // takes a bare host and port, and syncHost a WebSocket URL.
    nlohmann::json closed = nlohmann::json::object();
    for (auto const* name :
         {"backendBase", "loginPage", "baiduRedirectHost", "aliyunOAuth", "aliyunApi", "baiduOAuth",
          "baiduApi", "catalogueRequest", "catalogueLyric", "chatCompletion", "update"})
        closed[name] = "http://127.0.0.1:9";
    closed["catalogueWebHost"] = "127.0.0.1:9";
    closed["syncHost"] = "ws://127.0.0.1:9";
    set_endpoints(closed);
}

void Sandbox::set_endpoints(nlohmann::json const& endpoints) const
{
    // Overwrites the whole file, so a test that needs a live endpoint passes the full set again.
    std::ofstream(endpoints_file()) << endpoints.dump();
}

Sandbox::~Sandbox()
{
    // D-Bus is stopped first through its Child destructor; Xvfb's group is then sent SIGTERM and
    // waited for without a time limit.
    m_dbus.reset();
    ::kill(-m_xvfb_pid, SIGTERM);
    ::waitpid(m_xvfb_pid, nullptr, 0);
    std::error_code ignored;
    // Setting CORVELIN_KEEP_SANDBOX leaves the root and its logs on disk.
    if (!std::getenv("CORVELIN_KEEP_SANDBOX"))
        std::filesystem::remove_all(m_root, ignored);
}

std::vector<std::string> Sandbox::environment() const
{
    // Nothing of the parent's environment is inherited except the sanitizer and allocator
    // variables copied below.
    std::vector<std::string> env{
        "HOME=" + home().string(),
        "XDG_RUNTIME_DIR=" + (m_root / "run").string(),
        "DISPLAY=" + m_display,
        "DBUS_SESSION_BUS_ADDRESS=" + m_bus,
        "NO_AT_BRIDGE=1",
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "LANG=C.UTF-8",
        // Without a sound server of the test's own, nothing may reach one elsewhere.
        "PULSE_SERVER=" +
            (m_sound_server.empty() ? "unix:" + (m_root / "no-pulse").string() : m_sound_server),
        "CORVELIN_TEST_ENDPOINTS=" + endpoints_file().string(),
    };
    // A sanitizer build's settings reach the program too (scripts/sanitize sets them); Malloc=1
    // and G_SLICE=always-malloc make WebKit's and GLib's allocators defer to the system one, so
    // that the sanitizer sees their heaps.
    for (auto const* name :
         {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "Malloc", "G_SLICE"})
        if (char const* value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    // Each override removes every entry starting with "NAME=" and appends its own, so set_variable
    // can replace any built-in variable such as PATH. The "=" in the prefix keeps HOME from
    // matching HOMEDIR.
    for (auto const& [name, value] : m_variables) {
        auto prefix = name + "=";
        std::erase_if(env, [&](std::string const& entry) { return entry.starts_with(prefix); });
        env.push_back(prefix + value);
    }
    return env;
}

void Sandbox::set_variable(std::string const& name, std::string const& value)
{
    // At most one entry per name is kept; a name set again moves to the end with its new value.
    std::erase_if(m_variables, [&](auto const& variable) { return variable.first == name; });
    m_variables.emplace_back(name, value);
}

std::unique_ptr<Child> Program::start_plain(Sandbox const& sandbox, std::vector<std::string> args,
                                            std::string const& name)
{
    // No test hook is given, so this start can only be watched through its exit status and its
    // output file.
    std::vector<std::string> argv{program_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = sandbox.environment();
    return Child::spawn(argv, env, sandbox.root() / (name + ".out"));
}

std::unique_ptr<Program> Program::start(Sandbox const& sandbox, std::vector<std::string> args,
                                        std::string const& name)
{
    auto hook = sandbox.root() / (name + ".hook");
    // A hook socket left by an earlier start under the same name would accept nothing, so it is
    // removed before the program is spawned.
    std::filesystem::remove(hook);
    std::vector<std::string> argv{program_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = sandbox.environment();
    env.push_back("CORVELIN_TEST_HOOK=" + hook.string());
    auto output = sandbox.root() / (name + ".out");
    auto child = Child::spawn(argv, env, output);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address keeps a terminator even when the path is cut to fit sun_path.
    std::strncpy(address.sun_path, hook.c_str(), sizeof address.sun_path - 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Retries every 50 ms for up to 30 s, and gives up earlier once the child has exited.
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return std::unique_ptr<Program>(new Program(std::move(child), output, fd));
        ::close(fd);
        if (!child->running() || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the program's test hook did not come up");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Program::~Program()
{
    ::close(m_fd);
}

void Program::send(nlohmann::json const& request)
{
    auto text = request.dump() + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a short send counts as
    // failure too.
    if (::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("test hook is gone");
}

nlohmann::json Program::request(nlohmann::json const& request)
{
    send(request);
    std::size_t newline;
    // Replies are newline-delimited JSON, matched to requests only by order. Bytes past the first
    // newline stay in m_buffer for the next call.
    while ((newline = m_buffer.find('\n')) == std::string::npos) {
        char chunk[4096];
        auto got = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            throw std::runtime_error("test hook closed");
        m_buffer.append(chunk, static_cast<std::size_t>(got));
    }
    auto line = m_buffer.substr(0, newline);
    m_buffer.erase(0, newline + 1);
    return nlohmann::json::parse(line);
}

std::pair<std::string, std::string> Program::invoke(std::string const& window, std::string const& command,
                                                    std::string const& args, std::string const& origin)
{
    auto reply = request(
        {{"op", "invoke"}, {"window", window}, {"command", command}, {"args", args}, {"origin", origin}});
    // A reply without "ok": true throws with the whole reply in the message.
    if (!reply.value("ok", false))
        throw std::runtime_error("invoke failed: " + reply.dump());
    return {reply.at("outcome").get<std::string>(), reply.at("value").get<std::string>()};
}

nlohmann::json Program::eval(std::string const& window, std::string const& script,
                             std::optional<std::chrono::milliseconds> wait)
{
    nlohmann::json message{{"op", "eval"}, {"window", window}, {"script", script}};
    if (wait)
        message["wait_ms"] = wait->count();
    auto reply = request(message);
    if (!reply.value("ok", false))
        throw std::runtime_error("script failed: " + reply.dump());
    // The value comes back as JSON text and is parsed, so a script returning true yields the JSON
    // boolean true.
    return nlohmann::json::parse(reply.at("value").get<std::string>());
}

void Program::wait_for_page(std::string const& window)
{
    // Any exception, such as a failed script, counts as not ready yet, so the next attempt is
    // made.
    bool ready = eventually([&] {
        try {
            // Each attempt is short: a script that reaches the window's first document while its
            // page replaces it is never answered.
            return eval(window,
                        "return location.protocol === 'app:' && document.readyState === 'complete' "
                        "&& !!window.__CORVELIN__",
                        std::chrono::milliseconds(3000)) == true;
        } catch (std::exception const&) {
            return false;
        }
    });
    if (!ready)
        throw std::runtime_error("page of " + window + " did not load");
}

std::string Program::output() const
{
    // Reads the whole output file as it stands at the time of the call.
    std::ifstream in(m_output);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Sandbox::print_program_output() const
{
    // Prints every .out file in the root, including those of starts made with start_plain.
    for (auto const& item : std::filesystem::directory_iterator(m_root)) {
        if (item.path().extension() != ".out")
            continue;
        std::ifstream in(item.path());
        std::cerr << "--- " << item.path().filename().string() << "\n" << in.rdbuf() << "\n";
    }
}

std::filesystem::path record_default_browser(std::filesystem::path const& home,
                                             std::filesystem::path const& log)
{
    auto applications = home / ".local/share/applications";
    std::filesystem::create_directories(applications);
    std::filesystem::create_directories(home / ".config");
    // The desktop entry's Exec appends its first argument and a newline to the log. %% becomes %
    // and the doubled backslash a single one, so the shell runs printf "%s\n" "$1".
    std::ofstream(applications / "recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\n"
        << "Exec=/bin/sh -c 'printf \"%%s\\\\n\" \"$1\" >> " << log.string() << "' recorder %u\n"
        << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    // Makes the recorder the default handler for http and https, so each link the program opens
    // lands in the log as one line.
    std::ofstream(home / ".config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
           "x-scheme-handler/https=recorder.desktop\n";
    return log;
}

} // namespace corvelin::test
