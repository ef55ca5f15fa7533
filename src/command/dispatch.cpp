/*
 * Maps the front end's command names to Command values and runs each accepted call as a task that
 * owns copies of the app handle, the window operations, the name, the argument text and the answer
 * callback. The task parses the text, refuses anything but a JSON object, and hands the object to
 * run, which reads typed arguments through Call and reaches the engine inside
 * AppHandle::with_player. The two WebDAV commands get a detached thread each, with the task
 * runtime as fallback.
 */
#include "command/dispatch.h"

#include "platform/json/json_text.h"
#include "platform/log/log.h"
#include "player/player.h"
#include "webdav/webdav_client.h"
#include "webdav/webdav_entry.h"

#include <nlohmann/json.hpp>

#include <malloc.h>
#include <optional>

#include <system_error>
#include <thread>

namespace corvelin::command {

namespace {

// From this many entries on, a listing's memory is handed back to the system once it is answered.
constexpr std::size_t big_listing_entries = 2'000;

// The identity of a matched name; run switches on it, and dispatch checks it to choose a thread.
enum class Command {
    PlayWithFile,
    PlayWithStream,
    PlayOrPause,
    Status,
    SetVolume,
    Reset,
    Seek,
    Download,
    DevList,
    ChangeDev,
    CreateNewWindow,
    LoadingComplete,
    ListFileByWebdav,
    PingByWebdav,
};

// Decides a name with the length and at most two comparisons.
std::optional<Command> match(std::string_view name)
{
    // Grouping by length keeps each name to at most two comparisons: "dev_list" (8) is tried
    // against "download" first, then matches; "Seek" (4) fails the case-sensitive test, and a
    // length with no case goes straight to nullopt.
    switch (name.size()) {
    case 4:
        if (name == "seek")
            return Command::Seek;
        break;
    case 5:
        if (name == "reset")
            return Command::Reset;
        break;
    case 6:
        if (name == "status")
            return Command::Status;
        break;
    case 8:
        if (name == "download")
            return Command::Download;
        if (name == "dev_list")
            return Command::DevList;
        break;
    case 10:
        if (name == "set_volume")
            return Command::SetVolume;
        if (name == "change_dev")
            return Command::ChangeDev;
        break;
    case 13:
        if (name == "play_or_pause")
            return Command::PlayOrPause;
        break;
    case 14:
        if (name == "play_with_file")
            return Command::PlayWithFile;
        if (name == "ping_by_webdav")
            return Command::PingByWebdav;
        break;
    case 16:
        if (name == "play_with_stream")
            return Command::PlayWithStream;
        if (name == "loading_complete")
            return Command::LoadingComplete;
        break;
    case 17:
        if (name == "create_new_window")
            return Command::CreateNewWindow;
        break;
    case 19:
        if (name == "list_file_by_webdav")
            return Command::ListFileByWebdav;
        break;
    default:
        break;
    }
    return std::nullopt;
}

// These defaults make {} a fulfilled promise whose value is JSON null.
struct Reply {
    Outcome outcome = Outcome::Resolved;
    std::string json = "null";
};

Reply refuse(std::string const& reason)
{
    // The reason becomes a JSON string literal, so the page's rejection value is a string.
    return {Outcome::Rejected, json_string_text(reason)};
}

// Only an Err status rejects; every other status resolves, and both carry the result's JSON.
Reply play_answer(player::PlayResult const& result)
{
    return {result.play_status == player::PlayStatus::Err ? Outcome::Rejected : Outcome::Resolved,
            result.to_json()};
}

player::PlayResult no_device()
{
    return {player::PlayStatus::Err, std::string(player::message::no_device)};
}

// Runs one engine operation under the player mutex. Before the player is
// registered there is no output, and the operation is answered as such.
template <typename Body, typename Fallback>
auto with_player(player::AppHandle& app, Body body, Fallback fallback)
{
    // The result is built inside the callback and moved out once with_player returns; optional
    // avoids needing a default-constructible type, and the conditional needs body and fallback to
    // return a common type.
    std::optional<decltype(fallback())> result;
    app.with_player([&](player::Player* found) { result.emplace(found ? body(*found) : fallback()); });
    return std::move(*result);
}

// For the operations that answer nothing of their own.
template <typename Body> void on_player(player::AppHandle& app, Body body)
{
    // The body is wrapped to return 0 so with_player has a value type; without a player nothing
    // runs and the callers answer null.
    with_player(
        app,
        [&](player::Player& p) {
            body(p);
            return 0;
        },
        [] { return 0; });
}

class Call {
public:
    // Holds a reference to the arguments; in run the object belongs to the dispatch task and
    // outlives the Call.
    Call(std::string_view name, nlohmann::json const& arguments) : m_name(name), m_arguments(arguments) {}

    template <typename T> Result<T> take(std::string_view key) const
    {
        return take_argument<T>(m_arguments, m_name, key);
    }

private:
    std::string_view m_name;
    nlohmann::json const& m_arguments;
};

// Each case reads and checks its arguments before touching the player and rejects at the first
// that fails, so a malformed call never waits on the player mutex.
Reply run(Command command, std::string_view name, nlohmann::json const& arguments, player::AppHandle& app,
          WindowOperations* windows)
{
    Call call(name, arguments);
    switch (command) {
    case Command::PlayWithFile: {
        auto request = call.take<PlayWithFile>("playWithFile");
        if (!request.ok())
            return refuse(request.error().message);
        return play_answer(with_player(
            app, [&](player::Player& p) { return p.play_with_file(request.value()); }, no_device));
    }
    case Command::PlayWithStream: {
        auto request = call.take<PlayWithStream>("playWithStream");
        if (!request.ok())
            return refuse(request.error().message);
        return play_answer(with_player(
            app, [&](player::Player& p) { return p.play_with_stream(request.value()); }, no_device));
    }
    case Command::PlayOrPause:
        on_player(app, [](player::Player& p) { p.play_or_pause(); });
        return {};
    case Command::Status: {
        // Status resolves even with the no-device result, whose Err status would make play_answer
        // reject.
        auto result = with_player(
            app, [](player::Player& p) { return p.status(); }, no_device);
        return {Outcome::Resolved, result.to_json()};
    }
    case Command::SetVolume: {
        auto volume = call.take<float>("val");
        if (!volume.ok())
            return refuse(volume.error().message);
        on_player(app, [&](player::Player& p) { p.set_volume(volume.value()); });
        return {};
    }
    case Command::Reset: {
        // reset yields a failure or nothing; with no player the fallback wraps no_device as a
        // failure, so the call rejects.
        auto failure = with_player(
            app, [](player::Player& p) { return p.reset(); },
            [] { return std::optional<player::PlayResult>(no_device()); });
        if (failure)
            return {Outcome::Rejected, failure->to_json()};
        return {};
    }
    case Command::Seek: {
        auto position = call.take<std::uint64_t>("val");
        if (!position.ok())
            return refuse(position.error().message);
        on_player(app, [&](player::Player& p) { p.seek(position.value()); });
        return {};
    }
    case Command::Download: {
        // Arguments are taken in the order size, url, absoluteCacheFile, playPlatform, so only the
        // first one that fails is reported.
        auto size = call.take<std::uint64_t>("size");
        if (!size.ok())
            return refuse(size.error().message);
        auto url = call.take<std::string>("url");
        if (!url.ok())
            return refuse(url.error().message);
        auto file = call.take<std::string>("absoluteCacheFile");
        if (!file.ok())
            return refuse(file.error().message);
        auto platform = call.take<PlayPlatform>("playPlatform");
        if (!platform.ok())
            return refuse(platform.error().message);
        player::PrecacheTask task{url.value(), file.value(), size.value(), platform.value()};
        on_player(app, [&](player::Player& p) { p.download(std::move(task)); });
        return {};
    }
    case Command::DevList: {
        // Without a player the answer is a default-constructed DeviceList.
        auto list = with_player(
            app,
            [](player::Player& p) {
                DeviceList devices;
                devices.cur_device = p.current_device();
                devices.device_list = p.output_device_names();
                return devices;
            },
            [] { return DeviceList{}; });
        return {Outcome::Resolved, to_json_text(list)};
    }
    case Command::ChangeDev: {
        auto device = call.take<std::string>("dev");
        if (!device.ok())
            return refuse(device.error().message);
        on_player(app, [&](player::Player& p) {
            // The change is skipped when the named device is already current, so repeating the
            // current name calls nothing on the engine.
            auto current = p.current_device();
            if (!current || *current != device.value())
                p.change_device(device.value());
        });
        return {};
    }
    case Command::CreateNewWindow: {
        auto request = call.take<command::CreateNewWindow>("createNewWindow");
        if (!request.ok())
            return refuse(request.error().message);
        // windows is null for a host without windows; the request is still checked and the call
        // resolves with null.
        if (windows)
            windows->create_window(request.value());
        return {};
    }
    case Command::LoadingComplete:
        if (windows)
            windows->loading_complete();
        return {};
    case Command::ListFileByWebdav: {
        auto request = call.take<ListFileByWebDAV>("listFile");
        if (!request.ok())
            return refuse(request.error().message);
        // count and text are taken inside the block so the listing is destroyed at its closing
        // brace, before malloc_trim runs.
        std::string text;
        std::size_t count = 0;
        {
            auto listing = webdav::list(request.value());
            // A listing given up for its limits fails the call, so the page can tell the user;
            // one the server refused stays an empty folder.
            if (listing.given_up)
                return {Outcome::Rejected, json_string_text(*listing.given_up)};
            count = listing.entries.size();
            text = webdav::to_json_text(listing.entries);
        }
        // A big listing leaves its many small blocks free but kept by the allocator; hand them back.
        if (count >= big_listing_entries)
            ::malloc_trim(0);
        return {Outcome::Resolved, std::move(text)};
    }
    case Command::PingByWebdav: {
        auto auth = call.take<WebDAVAuth>("auth");
        if (!auth.ok())
            return refuse(auth.error().message);
        // The answer is the JSON literal true or false and resolves either way, so a false ping is
        // not a rejection.
        return {Outcome::Resolved, webdav::ping(auth.value()) ? "true" : "false"};
    }
    }
    return {};
}

} // namespace

std::shared_ptr<Dispatcher> Dispatcher::create(std::shared_ptr<player::AppHandle> app,
                                               std::shared_ptr<WindowOperations> windows,
                                               std::shared_ptr<runtime::TaskRuntime> runtime)
{
    // The constructor is private, so make_shared cannot reach it and the object is made with new.
    auto dispatcher = std::shared_ptr<Dispatcher>(new Dispatcher);
    dispatcher->m_app = std::move(app);
    dispatcher->m_windows = std::move(windows);
    dispatcher->m_runtime = runtime ? std::move(runtime) : runtime::TaskRuntime::shared();
    return dispatcher;
}

bool Dispatcher::is_command(std::string_view name)
{
    return match(name).has_value();
}

bool Dispatcher::dispatch(std::string_view name, std::string arguments_json, AnswerCallback answer)
{
    // An unmatched name returns false before any task exists, so its answer callback is never
    // called.
    auto command = match(name);
    if (!command)
        return false;
    // The task copies the shared pointers, keeping app and windows alive while it runs; name is
    // copied because the view may not outlive this call.
    auto call = [app = m_app, windows = m_windows, command = *command, name = std::string(name),
                 text = std::move(arguments_json), answer = std::move(answer)] {
        // With no callback and exceptions off, bad text yields a discarded value: "{" is refused
        // as not valid JSON, while "[1]" parses and is refused as not an object.
        auto arguments = nlohmann::json::parse(text, nullptr, false);
        Reply reply;
        if (arguments.is_discarded())
            reply = refuse("invalid args for command `" + name + "`: the arguments are not valid JSON");
        else if (!arguments.is_object())
            reply = refuse("invalid args for command `" + name + "`: the arguments must be a JSON object");
        else
            reply = run(command, name, arguments, *app, windows.get());
        answer(reply.outcome, std::move(reply.json));
    };
    // A WebDAV call waits on the network for up to the HTTP client's limits;
    // on the shared workers a few hung servers would leave the player
    // commands unanswered, so each such call gets a thread of its own.
    if (*command == Command::ListFileByWebdav || *command == Command::PingByWebdav) {
        // Held through a shared pointer so that, if starting the thread throws, this function
        // still owns the call and can pass it to the runtime.
        auto shared = std::make_shared<decltype(call)>(std::move(call));
        try {
            std::thread([shared] { (*shared)(); }).detach();
            return true;
        } catch (std::system_error const& error) {
            // No thread to be had: the shared workers still answer it.
            log::debug(log::target::host,
                       "command `" + std::string(name) + "` runs on the shared workers: " + error.what());
        }
        m_runtime->spawn([shared] { (*shared)(); });
        return true;
    }
    m_runtime->spawn(std::move(call));
    return true;
}

} // namespace corvelin::command
