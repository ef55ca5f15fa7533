/*
 * Registers the os, app, process and log plugin commands on the service host; most go through add,
 * which hands a body that maps parsed arguments to a JSON result to answer_call. Values that do
 * not change while the program runs (the architecture, the distribution version, the
 * configuration's name, version and identifier) are read once at registration and captured in the
 * handlers, while the locale is read from the environment on each call. Restart forks a watcher
 * that holds only the read end of a pipe and runs the program again once this process has ended
 * and closed the write end.
 */
#include "app/services/system.h"

#include "app/services/plugin_args.h"
#include "app/services/service_host.h"
#include "platform/log/log.h"
#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace corvelin::app {
namespace {

using nlohmann::json;

// Each body takes the call's parsed arguments and returns the answer as JSON; answer_call turns
// that into the call's answer.
void add(ServiceHost& app, std::string key, std::function<json(json const&)> body)
{
    app.plugins().add(std::move(key),
                      [body = std::move(body)](PluginCall call) { answer_call(call.call, body); });
}

std::string os_version()
{
    // The distribution's VERSION_ID wins; the kernel release is used only when os-release cannot
    // be read or holds no non-empty VERSION_ID.
    if (auto release = util::read_whole_file("/etc/os-release")) {
        std::istringstream lines(release.value());
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("VERSION_ID="))
                continue;
            // 11 is the length of "VERSION_ID="; when the value opens with a quote, its first and
            // last characters are dropped, so VERSION_ID="12" gives 12.
            auto value = line.substr(11);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
                value = value.substr(1, value.size() - 2);
            // An empty value (VERSION_ID= or VERSION_ID="") lets the search go on to later lines.
            if (!value.empty())
                return value;
        }
    }
    // When uname fails as well, the answer is an empty string.
    struct utsname names {};
    return ::uname(&names) == 0 ? names.release : "";
}

std::string user_locale()
{
    // The first variable that is set and not empty wins, checked in the order LC_ALL, LC_MESSAGES,
    // LANG.
    for (auto const* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (auto const* value = std::getenv(name); value && *value)
            return value;
    return "";
}

// The arguments of this process as it was started.
std::vector<std::string> own_arguments()
{
    std::vector<std::string> args;
    // The file holds each argument followed by a NUL byte, and each NUL ends one argument; bytes
    // after the last NUL are not kept, and an unreadable file gives no arguments, which
    // start_again_after_exit treats as failure.
    auto read = util::read_whole_file("/proc/self/cmdline");
    auto cmdline = read ? std::move(read).value() : std::string();
    std::string current;
    for (char c : cmdline) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    return args;
}

// Starts a watcher that runs this program again once this process has ended:
// it waits for the end of a pipe that only this process holds. Fails with the reason.
Result<void> start_again_after_exit()
{
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    auto args = own_arguments();
    if (error || args.empty())
        return Error{"cannot tell how this program was started"};
    // argv and exe_text are built before fork because the child may only make async-signal-safe
    // calls; argv points into args, which stays alive through the execv.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto const exe_text = exe.string();

    int fds[2];
    // Close-on-exec: no process the program starts later holds the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return Error{std::string("cannot restart: ") + std::strerror(errno)};
    pid_t pid = ::fork();
    // On failure both pipe ends are closed, so nothing is left open.
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return Error{std::string("cannot restart: ") + std::strerror(errno)};
    }
    // The child keeps descriptors 0 to 2 and the read end: with wait_fd 7 the ranges 3..6 and 8
    // upward are closed, and with wait_fd 3 the first range would be empty, so it is skipped.
    if (pid == 0) {
        // Only async-signal-safe calls from here on: the parent has other threads.
        int wait_fd = fds[0];
        ::close(fds[1]);
        // Nothing of the old process (its single-instance lock above all) reaches the new one.
        if (wait_fd > 3)
            ::close_range(3, static_cast<unsigned>(wait_fd - 1), 0);
        ::close_range(static_cast<unsigned>(wait_fd + 1), ~0U, 0);
        // read returns 0 only once every write end is closed, that is when the parent has ended;
        // an interrupted read is tried again, and _exit(127) is reached only when execv fails.
        char byte;
        while (::read(wait_fd, &byte, 1) != 0 && errno == EINTR) {
        }
        ::close(wait_fd);
        ::execv(exe_text.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[0]);
    // fds[1] stays open until this process ends.
    return {};
}

} // namespace

std::string language_tag(std::string const& locale_name)
{
    // The codeset and modifier are cut off before underscores become hyphens: "en_US.UTF-8" gives
    // "en-US", "sr_RS@latin" gives "sr-RS", and "C.UTF-8" cuts to "C", which gives an empty tag.
    auto tag = locale_name.substr(0, locale_name.find_first_of(".@"));
    if (tag.empty() || tag == "C" || tag == "POSIX")
        return "";
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

void register_os_plugin(ServiceHost& app)
{
    struct utsname names {};
    std::string arch = ::uname(&names) == 0 ? names.machine : "";
    add(app, "plugin:os|platform", [](json const&) { return json("linux"); });
    add(app, "plugin:os|os_type", [](json const&) { return json("linux"); });
    add(app, "plugin:os|family", [](json const&) { return json("unix"); });
    add(app, "plugin:os|exe_extension", [](json const&) { return json(""); });
    add(app, "plugin:os|arch", [arch](json const&) { return json(arch); });
    add(app, "plugin:os|version", [version = os_version()](json const&) { return json(version); });
    add(app, "plugin:os|locale", [](json const&) {
        auto tag = language_tag(user_locale());
        return tag.empty() ? json(nullptr) : json(tag);
    });
}

void register_app_plugin(ServiceHost& app)
{
    // Each init-capture copies its value at registration, so every handler answers with the
    // configuration as it was then.
    auto const& config = app.context().config;
    add(app, "plugin:app|name", [name = config.product_name](json const&) { return json(name); });
    add(app, "plugin:app|version", [version = config.version](json const&) { return json(version); });
    add(app, "plugin:app|identifier", [id = config.identifier](json const&) { return json(id); });
}

void register_process_plugin(ServiceHost& app)
{
    // Registered directly rather than through add, so the answer is sent before app.exit is asked
    // for; a missing or null code means 0, and a code that is not an integer rejects the call and
    // leaves the program running.
    app.plugins().add("plugin:process|exit", [&app](PluginCall call) {
        int code = 0;
        try {
            auto args = parse_arguments(call.call.args_json);
            if (auto it = args.find("code"); it != args.end() && !it->is_null()) {
                if (!it->is_number_integer())
                    throw CallError("argument \"code\" must be an integer");
                code = it->get<int>();
            }
        } catch (CallError const& error) {
            call.call.answer->reject(json_text_of(error.what()));
            return;
        }
        log::info(log::target::host, "exit requested by the page with code " + std::to_string(code));
        call.call.answer->resolve("null");
        app.exit(code);
    });
    app.plugins().add("plugin:process|restart", [&app](PluginCall call) {
        // The watcher is started before the exit; when it cannot be started the call is rejected
        // and the program keeps running.
        if (auto started = start_again_after_exit(); !started) {
            call.call.answer->reject(json_text_of(started.error().message));
            return;
        }
        log::info(log::target::host, "restart requested by the page");
        call.call.answer->resolve("null");
        // Ending this process closes the pipe's write end, which releases the watcher to run the
        // program again.
        app.exit(0);
    });
}

void register_log_plugin(ServiceHost& app)
{
    // level is required: a missing level, or one that is neither an integer nor a string, rejects
    // the call, and integers map 1 to trace through 5 to error, so 3 gives "info".
    add(app, "plugin:log|log", [](json const& args) {
        auto message = string_argument(args, "message");
        auto level = args.find("level");
        std::string name;
        if (level != args.end() && level->is_number_integer()) {
            static char const* const names[] = {"trace", "debug", "info", "warn", "error"};
            auto number = level->get<int>();
            if (number < 1 || number > 5)
                throw CallError("argument \"level\" must be 1..5 or a level name");
            name = names[number - 1];
        } else if (level != args.end() && level->is_string()) {
            name = level->get<std::string>();
        } else {
            throw CallError("argument \"level\" must be 1..5 or a level name");
        }
        // Trace is accepted and written nowhere; any name outside the five, such as "warning",
        // rejects the call and logs nothing.
        if (name == "debug")
            log::debug(log::target::front, message);
        else if (name == "info")
            log::info(log::target::front, message);
        else if (name == "warn")
            log::warn(log::target::front, message);
        else if (name == "error")
            log::error(log::target::front, message);
        else if (name != "trace")
            throw CallError("argument \"level\" must be 1..5 or a level name");
        return json(nullptr);
    });
}

} // namespace corvelin::app
