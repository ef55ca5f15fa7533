// corvelin-driver: the engine without windows. Reads one JSON request per line
// on standard input, {"id": ..., "cmd": NAME, "args": {...}}, hands each to the
// command dispatcher as the host does, and writes one JSON line per answer
// ({"id": ..., "resolved": V} or {"id": ..., "rejected": V}) and per event sent
// to the window "main" ({"event": NAME, "payload": V, "ms": SINCE_START}).
// Log records go to standard error. End of input ends the driver once every
// request has been answered.

#include "command/dispatch.h"
#include "platform/json/json_text.h"
#include "platform/log/log.h"
#include "player/app_handle.h"
#include "player/player.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>

using namespace corvelin;
using nlohmann::json;

namespace {

class Output {
public:
    void line(std::string const& text)
    {
        std::lock_guard lock(m_mutex);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex m_mutex;
};

class DriverApp final : public player::AppHandle {
public:
    explicit DriverApp(Output& output) : m_output(output), m_start(std::chrono::steady_clock::now()) {}

    void emit_to_main(std::string_view event, std::string payload_json) override
    {
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start);
        m_output.line("{\"event\":" + json_string_text(event) + ",\"payload\":" + payload_json +
                      ",\"ms\":" + std::to_string(ms.count()) + "}");
    }

    void print_line(std::string_view line) override
    {
        m_output.line("{\"print\":" + json_string_text(line) + "}");
    }

    void with_player(std::function<void(player::Player*)> const& fn) override
    {
        std::lock_guard lock(m_player_mutex);
        fn(m_player.get());
    }
    void set_player(std::unique_ptr<player::Player> player) { m_player = std::move(player); }

private:
    Output& m_output;
    std::chrono::steady_clock::time_point m_start;
    std::mutex m_player_mutex;
    std::unique_ptr<player::Player> m_player;
};

// The application's local data folder, as the host uses it.
std::filesystem::path audio_cache_directory()
{
    std::filesystem::path data;
    if (auto const* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        data = xdg;
    else if (auto const* home = std::getenv("HOME"); home && *home)
        data = std::filesystem::path(home) / ".local" / "share";
    else
        data = std::filesystem::temp_directory_path();
    return data / "app.corvelin" / "caches" / "audios";
}

} // namespace

int main()
{
    log::configure({log::Console::StandardError, std::nullopt});
    Output output;
    auto app = std::make_shared<DriverApp>(output);
    player::Player::Options options;
    options.audio_cache_directory = audio_cache_directory();
    auto created = player::Player::create(app, options);
    if (!created) {
        std::fprintf(stderr, "the player could not be created: %s\n", created.error().message.c_str());
        return 1;
    }
    app->set_player(std::move(created).value());
    auto dispatcher = command::Dispatcher::create(app, nullptr);

    std::mutex pending_mutex;
    std::condition_variable pending_done;
    std::size_t pending = 0;

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        if (json_nests_too_deeply(line)) {
            output.line(R"({"id":null,"rejected":"invalid request: nested too deeply"})");
            continue;
        }
        json request = json::parse(line, nullptr, false);
        if (request.is_discarded() || !request.is_object()) {
            output.line(R"({"id":null,"rejected":"invalid request: not a JSON object"})");
            continue;
        }
        json id = request.value("id", json());
        auto const command = request.find("cmd");
        if (command == request.end() || !command->is_string()) {
            output.line("{\"id\":" + json_text(id) +
                        R"(,"rejected":"invalid request: \"cmd\" must be a string"})");
            continue;
        }
        auto name = command->get<std::string>();
        // The arguments keep their number forms (1500 against 1500.0) through json_text().
        std::string args = request.contains("args") ? json_text(request["args"]) : "{}";
        {
            std::lock_guard lock(pending_mutex);
            ++pending;
        }
        auto answer = [&, id](command::Outcome outcome, std::string value) {
            output.line("{\"id\":" + json_text(id) +
                        (outcome == command::Outcome::Resolved ? ",\"resolved\":" : ",\"rejected\":") +
                        value + "}");
            std::lock_guard lock(pending_mutex);
            --pending;
            pending_done.notify_all();
        };
        if (!dispatcher->dispatch(name, args, answer))
            answer(command::Outcome::Rejected, json_string_text("command " + name + " not found"));
    }
    std::unique_lock lock(pending_mutex);
    pending_done.wait(lock, [&] { return pending == 0; });
    std::fflush(stdout);
    // Engine threads may be mid-report; nothing needs tearing down at exit.
    std::_Exit(0);
}
