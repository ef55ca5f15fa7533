/*
 * Runs a control channel for tests. start listens on the Unix socket named by CORVELIN_TEST_HOOK
 * and accepts only peers with this process's user id. Each connection is served on a detached
 * thread that reads newline-separated JSON requests and writes one JSON reply line for each.
 * handle dispatches on "op"; most operations post work to the event loop and block on a promise,
 * usually for at most 30 seconds. The other entry points read further test variables once: they
 * build a page script, a page wait, a gate that parks chosen page requests in the shared HeldPages
 * until release_page, and a watch that kills the process after a chosen store write.
 */
#include "app/test_hook.h"

#include "platform/dialog/native_dialog.h"
#include "platform/json/json_text.h"

#include "platform/log/log.h"
#include "platform/runtime/task_runtime.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace corvelin::app::test_hook {
namespace {

using nlohmann::json;

// This caps each blocking wait for a command answer, a script result, a dialog or a paint. A wait
// that expires becomes an ok:false reply instead of stalling the connection.
constexpr auto answer_wait = std::chrono::seconds(30);

// The pages still to hold and those held now, shared by the event loop's gate and the hook's
// connections.
struct HeldPages {
    std::mutex mutex;
    std::vector<std::string> to_hold;                                // Protected by mutex
    std::vector<std::pair<std::string, std::function<void()>>> held; // Protected by mutex
};

HeldPages& held_pages()
{
    // A function-local static, built on first use, so the gate from page_gate and every connection
    // thread reach the same instance.
    static HeldPages pages;
    return pages;
}

// held lists the paths the gate has parked, and unanswered is held plus the names not requested
// yet. With to_hold ["/index.html"] and held ["/splashscreen"], the reply is held
// ["/splashscreen"] and unanswered ["/index.html","/splashscreen"]. Both are sorted, so replies do
// not depend on arrival order.
json held_paths()
{
    auto& pages = held_pages();
    std::lock_guard lock(pages.mutex);
    std::vector<std::string> held;
    for (auto const& [path, answer] : pages.held)
        held.push_back(path);
    auto unanswered = held;
    unanswered.insert(unanswered.end(), pages.to_hold.begin(), pages.to_hold.end());
    std::sort(held.begin(), held.end());
    std::sort(unanswered.begin(), unanswered.end());
    return {{"ok", true}, {"held", held}, {"unanswered", unanswered}};
}

json release_page(std::shared_ptr<Application> const& app, std::string const& path)
{
    std::function<void()> answer;
    {
        auto& pages = held_pages();
        std::lock_guard lock(pages.mutex);
        // Only the first held entry with that path is taken; an unknown or already released path
        // answers found:false.
        auto found = std::find_if(pages.held.begin(), pages.held.end(),
                                  [&](auto const& held) { return held.first == path; });
        if (found == pages.held.end())
            return {{"ok", true}, {"found", false}};
        answer = std::move(found->second);
        pages.held.erase(found);
    }
    // The answer is posted after the lock is released, so the page's reply runs on the event loop
    // and does not hold the mutex that the gate needs.
    app->post(std::move(answer));
    return {{"ok", true}, {"found", true}};
}

json state_of(Application& app, std::string const& label)
{
    auto state = app.window_state(label);
    // A missing window still answers ok:true with exists:false, so a caller can poll until a
    // window appears.
    if (!state)
        return {{"ok", true}, {"exists", false}};
    return {{"ok", true},
            {"exists", true},
            {"visible", state->visible},
            {"width", state->size.width},
            {"height", state->size.height},
            {"decorated", state->decorated},
            {"resizable", state->resizable},
            {"focused", state->focused},
            {"maximized", state->maximized},
            {"minimized", state->minimized},
            {"fullscreen", state->fullscreen},
            {"uri", state->uri}};
}

json invoke(std::shared_ptr<Application> const& app, json const& request)
{
    // The promise is shared with the answer callback, so an answer that arrives after the wait has
    // expired still has a promise to fill.
    auto promise = std::make_shared<std::promise<std::pair<Outcome, std::string>>>();
    auto future = promise->get_future();
    auto answer = CommandAnswer::create([promise](Outcome outcome, std::string text) {
        promise->set_value({outcome, std::move(text)});
    });
    // command and window are required, because at throws and serve_connection turns that into an
    // error reply. args defaults to the text {} and is passed on as raw JSON text. Any origin
    // other than "remote" counts as local.
    CommandCall call{request.at("command").get<std::string>(), request.value("args", "{}"),
                     request.at("window").get<std::string>(), std::move(answer)};
    auto origin = request.value("origin", "local") == "remote" ? PageOrigin::Remote : PageOrigin::Local;
    // The call is moved into a mutable lambda so that dispatch can take it by value on the event
    // loop.
    app->post([app, call = std::move(call), origin]() mutable { app->dispatch(std::move(call), origin); });
    if (future.wait_for(answer_wait) != std::future_status::ready)
        return {{"ok", false}, {"error", "no answer"}};
    auto [outcome, text] = future.get();
    return {
        {"ok", true}, {"outcome", outcome == Outcome::Resolved ? "resolved" : "rejected"}, {"value", text}};
}

json evaluate(std::shared_ptr<Application> const& app, json const& request)
{
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    // The script's callback supplies a success flag and a text, and the reply's ok mirrors that
    // flag rather than the wait.
    app->evaluate(request.at("window").get<std::string>(), request.at("script").get<std::string>(),
                  [promise](bool ok, std::string text) {
                      promise->set_value({ok, std::move(text)});
                  });
    // A script sent while the window's first document is being replaced by its page can go
    // unanswered; a caller that polls says how long one attempt may take.
    auto const wait = request.contains("wait_ms")
                          ? std::chrono::milliseconds(request.at("wait_ms").get<int>())
                          : std::chrono::milliseconds(answer_wait);
    if (future.wait_for(wait) != std::future_status::ready)
        return {{"ok", false}, {"value", "no answer"}};
    auto [ok, text] = future.get();
    return {{"ok", ok}, {"value", text}};
}

// The native dialogs open now, or the last of them answered as a user would.
json dialogs(std::shared_ptr<Application> const& app, json const& request)
{
    auto promise = std::make_shared<std::promise<json>>();
    auto future = promise->get_future();
    app->post([promise, request] {
        // Both ops run on the event loop. "dialogs" lists each open dialog's kind, title and
        // message. Any other op that reaches here answers the last dialog, with accept defaulting
        // to false and the path only when one is given.
        if (request.at("op") == "dialogs") {
            json list = json::array();
            for (auto const& open : dialog::open_dialogs())
                list.push_back({{"kind", open.kind}, {"title", open.title}, {"message", open.message}});
            return promise->set_value({{"ok", true}, {"dialogs", list}});
        }
        std::optional<std::filesystem::path> path;
        if (request.contains("path"))
            path = request.at("path").get<std::string>();
        promise->set_value(
            {{"ok", true}, {"found", dialog::answer_last_dialog(request.value("accept", false), path)}});
    });
    if (future.wait_for(answer_wait) != std::future_status::ready)
        return {{"ok", false}, {"value", "no answer"}};
    return future.get();
}

json handle(std::shared_ptr<Application> const& app, json const& request)
{
    // A missing key or a wrong type makes at or get throw; serve_connection replies with ok:false
    // and the exception's text.
    auto op = request.at("op").get<std::string>();
    if (op == "invoke")
        return invoke(app, request);
    if (op == "state")
        return state_of(*app, request.at("window").get<std::string>());
    if (op == "windows")
        return {{"ok", true}, {"labels", app->window_labels()}};
    if (op == "tray")
        return {{"ok", true}, {"found", app->press_tray_item(request.at("id").get<std::string>())}};
    if (op == "close") {
        app->request_close(request.at("window").get<std::string>());
        return {{"ok", true}};
    }
    if (op == "resize") {
        app->resize(request.at("window").get<std::string>(),
                    Size{request.at("width").get<int>(), request.at("height").get<int>()});
        return {{"ok", true}};
    }
    if (op == "eval")
        return evaluate(app, request);
    if (op == "emit_main") {
        auto event = request.at("event").get<std::string>();
        auto payload = request.at("payload").get<std::string>();
        // The event is emitted from a runtime worker thread, not from the event loop or this
        // connection thread.
        runtime::TaskRuntime::shared()->spawn([app, event, payload] { app->emit_to_main(event, payload); });
        return {{"ok", true}};
    }
    if (op == "reports_left_out")
        return {{"ok", true}, {"count", app->reports_left_out()}};
    if (op == "choose_menu_item") {
        auto id = request.at("id").get<std::string>();
        auto promise = std::make_shared<std::promise<bool>>();
        auto future = promise->get_future();
        app->post([app, promise, id] { promise->set_value(app->window_host().choose_menu_item(id)); });
        return {{"ok", true}, {"found", future.get()}};
    }
    if (op == "painted") {
        auto promise = std::make_shared<std::promise<bool>>();
        auto future = promise->get_future();
        auto label = request.at("window").get<std::string>();
        app->post([app, promise, label] {
            // The paint callback is registered on the event loop, and its flag becomes the reply's
            // painted.
            app->window_host().after_next_paint(label,
                                                [promise](bool painted) { promise->set_value(painted); });
        });
        if (future.wait_for(answer_wait) != std::future_status::ready)
            return {{"ok", false}, {"error", "no frame"}};
        return {{"ok", true}, {"painted", future.get()}};
    }
    if (op == "held_pages")
        return held_paths();
    if (op == "release_page")
        return release_page(app, request.at("path").get<std::string>());
    if (op == "dialogs" || op == "answer_dialog")
        return dialogs(app, request);
    return {{"ok", false}, {"error", "unknown op " + op}};
}

// Requests may arrive split across reads or several at once. Bytes collect in buffer, each
// complete line is handled in order, and a partial line waits for the next recv. The loop ends on
// EOF, a recv error or a short send. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void serve_connection(std::shared_ptr<Application> app, int fd)
{
    std::string buffer;
    char chunk[4096];
    for (;;) {
        auto got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(got));
        std::size_t newline;
        while ((newline = buffer.find('\n')) != std::string::npos) {
            auto line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            json reply;
            try {
                // Any std::exception from parsing or from handle becomes a reply instead of ending
                // the connection.
                reply = handle(app, json::parse(line));
            } catch (std::exception const& error) {
                reply = {{"ok", false}, {"error", error.what()}};
            }
            auto text = json_text(reply) + "\n";
            if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
                break;
        }
    }
    ::close(fd);
}

} // namespace

// Only __test_echo is intercepted, and every other command goes to inner unchanged. The echo is
// answered from a runtime worker, and the wrapper returns true to report the call as handled.
CommandHandler wrap_command_handler(CommandHandler inner)
{
    return [inner = std::move(inner)](CommandCall call) {
        if (call.command != "__test_echo")
            return inner(std::move(call));
        runtime::TaskRuntime::shared()->spawn([call = std::move(call)] {
            call.answer->resolve(json_text(json{{"window", call.window_label}, {"args", call.args_json}}));
        });
        return true;
    };
}

// Everything is checked when the script is built: an unreadable file, a non-object or a non-string
// value throws, so a bad setup fails at startup instead of inside a page. The object is frozen and
// bound to a property that cannot be rewritten or redefined.
std::string endpoints_page_script()
{
    char const* path = std::getenv("CORVELIN_TEST_ENDPOINTS");
    if (!path || !*path)
        return {};
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(std::string("CORVELIN_TEST_ENDPOINTS: cannot read ") + path);
    std::ostringstream text;
    text << in.rdbuf();
    auto endpoints = json::parse(text.str(), nullptr, false);
    if (!endpoints.is_object())
        throw std::runtime_error(std::string("CORVELIN_TEST_ENDPOINTS: ") + path + " is not a JSON object");
    // Every value must be a string; for example {"syncHost": 5} throws and names syncHost.
    for (auto const& [name, value] : endpoints.items())
        if (!value.is_string())
            throw std::runtime_error(std::string("CORVELIN_TEST_ENDPOINTS: \"") + name + "\" in " + path +
                                     " is not a text");
    // ASCII-only JSON is also a valid script expression (no raw U+2028 and the like).
    return "Object.defineProperty(window, '__CORVELIN_TEST_ENDPOINTS__', {value: Object.freeze(" +
           endpoints.dump(-1, ' ', true) + "), enumerable: false, configurable: false, writable: false});\n";
}

std::chrono::milliseconds page_wait()
{
    char const* text = std::getenv("CORVELIN_TEST_PAGE_WAIT_MS");
    // An unset or empty variable gives the 10-minute default.
    if (!text || !*text)
        return std::chrono::minutes(10);
    auto wait = json::parse(text, nullptr, false);
    // Only an unsigned JSON integer up to 86,400,000 ms (24 hours) is accepted. "5000" gives 5 s,
    // while "-1", "1.5" or "abc" throw.
    if (!wait.is_number_unsigned() || wait.get<std::uint64_t>() > std::uint64_t{24} * 3600 * 1000)
        throw std::runtime_error(std::string("CORVELIN_TEST_PAGE_WAIT_MS: \"") + text +
                                 "\" is not a number of milliseconds");
    return std::chrono::milliseconds(wait.get<std::uint64_t>());
}

std::function<void(std::string const& path, std::function<void()> answer)> page_gate()
{
    char const* text = std::getenv("CORVELIN_TEST_HOLD_PAGES");
    if (!text || !*text)
        return {};
    auto& pages = held_pages();
    std::string list = text;
    // Splits on commas and skips empty pieces: "/a,,/b," gives /a and /b. The loop runs until from
    // passes size, so a final piece without a trailing comma is kept, and an npos from find is
    // clamped to size.
    for (std::size_t from = 0; from <= list.size();) {
        auto comma = std::min(list.find(',', from), list.size());
        if (comma > from)
            pages.to_hold.push_back(list.substr(from, comma - from));
        from = comma + 1;
    }
    // Each listed path is held once. The first matching request moves from to_hold into held
    // together with its answer. Later requests for it, and requests for unlisted paths, are
    // answered at once outside the lock.
    return [&pages](std::string const& path, std::function<void()> answer) {
        {
            std::lock_guard lock(pages.mutex);
            auto wanted = std::find(pages.to_hold.begin(), pages.to_hold.end(), path);
            if (wanted != pages.to_hold.end()) {
                pages.to_hold.erase(wanted);
                pages.held.emplace_back(path, std::move(answer));
                return;
            }
        }
        answer();
    };
}

std::function<void(std::string const& store)> store_saved()
{
    char const* text = std::getenv("CORVELIN_TEST_END_AFTER_SAVE");
    if (!text || !*text)
        return {};
    std::string spec = text;
    // The count follows the last colon, so the file part may itself contain colons; ".config:2"
    // gives file ".config" and count 2. A missing colon, an empty file part or a count that is not
    // a positive integer throws.
    auto colon = spec.rfind(':');
    auto count = colon == std::string::npos ? json() : json::parse(spec.substr(colon + 1), nullptr, false);
    if (colon == 0 || !count.is_number_unsigned() || count.get<std::uint64_t>() == 0)
        throw std::runtime_error("CORVELIN_TEST_END_AFTER_SAVE: \"" + spec + "\" is not <store file>:<N>");
    auto file = spec.substr(0, colon);
    // Copies of the returned function share this counter. The Nth matching save brings it to zero,
    // and SIGKILL ends the process with no cleanup.
    auto left = std::make_shared<std::uint64_t>(count.get<std::uint64_t>());
    // The store's writes come one after another from its one worker queue.
    return [file, left](std::string const& store) {
        if (store == file && --*left == 0)
            ::kill(::getpid(), SIGKILL);
    };
}

void start(std::shared_ptr<Application> const& app)
{
    char const* path = std::getenv("CORVELIN_TEST_HOOK");
    if (!path || !*path)
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that does not fit in sun_path together with its terminating zero disables the hook
    // without a log line.
    if (std::strlen(path) >= sizeof address.sun_path)
        return;
    std::strcpy(address.sun_path, path);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path);
    // Umask 0177 leaves the socket file readable and writable by its owner only while it is bound;
    // the old mask is restored right after.
    auto old_mask = ::umask(0177);
    bool bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(old_mask);
    if (!bound || ::listen(listener, 4) != 0) {
        log::error(log::target::host, "test hook cannot listen");
        return;
    }
    log::info(log::target::host, "test hook listening");
    std::thread([app, listener] {
        for (;;) {
            // Failed accepts are retried. Each accepted peer is checked with SO_PEERCRED and
            // closed unless its uid equals this process's.
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ucred peer{};
            socklen_t length = sizeof peer;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
                ::close(fd);
                continue;
            }
            // Each connection gets its own detached thread, which holds its own copy of the
            // application pointer.
            std::thread(serve_connection, app, fd).detach();
        }
    }).detach();
}

} // namespace corvelin::app::test_hook
