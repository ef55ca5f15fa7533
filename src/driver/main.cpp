// corvelin-driver: the engine without windows. Reads one JSON request per line
// on standard input, {"id": ..., "cmd": NAME, "args": {...}}, runs each as its
// own task as the host would, and writes one JSON line per answer
// ({"id": ..., "resolved": V} or {"id": ..., "rejected": V}) and per event sent
// to the window "main" ({"event": NAME, "payload": V, "ms": SINCE_START}).
// Log records go to standard error. End of input ends the driver once every
// request has been answered.

#include "platform/log/log.h"
#include "platform/runtime/task_runtime.h"
#include "player/app_handle.h"
#include "player/player.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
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
    explicit DriverApp(Output& output)
        : m_output(output)
        , m_start(std::chrono::steady_clock::now())
    {
    }

    void emit_to_main(std::string_view event, std::string payload_json) override
    {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start);
        m_output.line("{\"event\":" + json(std::string(event)).dump() + ",\"payload\":" + payload_json +
                      ",\"ms\":" + std::to_string(ms.count()) + "}");
    }

    void print_line(std::string_view line) override
    {
        m_output.line("{\"print\":" + json(std::string(line)).dump(-1, ' ', false, json::error_handler_t::replace) +
                      "}");
    }

    std::mutex& player_mutex() override { return m_player_mutex; }
    player::Player* player() override { return m_player.get(); }
    void set_player(std::unique_ptr<player::Player> player) { m_player = std::move(player); }

private:
    Output& m_output;
    std::chrono::steady_clock::time_point m_start;
    std::mutex m_player_mutex;
    std::unique_ptr<player::Player> m_player;
};

struct Answer {
    bool resolved = true;
    std::string value_json = "null";
};

Answer reject_text(std::string const& text)
{
    return {false, json(text).dump()};
}

// Argument shapes of the command interface, read strictly enough for the engine's
// commands; malformed arguments are rejected before the player is touched.
std::optional<std::string> string_field(json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

Answer run_command(DriverApp& app, std::string const& name, json const& args)
{
    auto& player = *app.player();
    auto locked = [&](auto&& body) {
        std::lock_guard lock(app.player_mutex());
        return body();
    };
    if (name == "play_with_file") {
        auto record = args.find("playWithFile");
        if (record == args.end() || !record->is_object())
            return reject_text("invalid args `playWithFile` for command `play_with_file`");
        player::PlayWithFile request;
        auto path = string_field(*record, "audio_path");
        auto id = string_field(*record, "audio_id");
        auto volume = record->find("volume");
        if (!path || !id || volume == record->end() || !volume->is_number())
            return reject_text("invalid args `playWithFile` for command `play_with_file`");
        request.audio_path = *path;
        request.audio_id = *id;
        request.volume = volume->get<float>();
        if (auto duration = record->find("refer_duration"); duration != record->end() && !duration->is_null()) {
            if (!duration->is_number_unsigned() && !(duration->is_number_integer() && duration->get<std::int64_t>() >= 0))
                return reject_text("invalid args `playWithFile` for command `play_with_file`");
            request.refer_duration = duration->get<std::uint64_t>();
        }
        auto result = locked([&] { return player.play_with_file(request); });
        return {result.play_status != player::PlayStatus::Err, result.to_json()};
    }
    if (name == "play_or_pause") {
        locked([&] { player.play_or_pause(); return 0; });
        return {};
    }
    if (name == "status")
        return {true, locked([&] { return player.status(); }).to_json()};
    if (name == "set_volume") {
        auto value = args.find("val");
        if (value == args.end() || !value->is_number())
            return reject_text("invalid args `val` for command `set_volume`");
        locked([&] { player.set_volume(value->get<float>()); return 0; });
        return {};
    }
    if (name == "reset") {
        auto failure = locked([&] { return player.reset(); });
        if (failure)
            return {false, failure->to_json()};
        return {};
    }
    if (name == "seek") {
        auto value = args.find("val");
        if (value == args.end() || !value->is_number_unsigned())
            return reject_text("invalid args `val` for command `seek`");
        locked([&] { player.seek(value->get<std::uint64_t>()); return 0; });
        return {};
    }
    if (name == "dev_list") {
        return locked([&] {
            nlohmann::ordered_json list = {{"device_list", json::array()}, {"cur_device", nullptr}};
            auto current = player.current_device();
            for (auto& device : player.output_device_names())
                list["device_list"].push_back(device);
            if (current)
                list["cur_device"] = *current;
            return Answer{true, list.dump(-1, ' ', false, json::error_handler_t::replace)};
        });
    }
    if (name == "change_dev") {
        auto device = string_field(args, "dev");
        if (!device)
            return reject_text("invalid args `dev` for command `change_dev`");
        locked([&] {
            auto current = player.current_device();
            if (!current || *current != *device)
                player.change_device(*device);
            return 0;
        });
        return {};
    }
    return reject_text("command " + name + " not found");
}

} // namespace

int main()
{
    log::configure({log::Console::StandardError, std::nullopt});
    Output output;
    auto app = std::make_shared<DriverApp>(output);
    auto created = player::Player::create(app);
    if (!created) {
        std::fprintf(stderr, "the player could not be created\n");
        return 1;
    }
    app->set_player(std::move(created));
    auto runtime = runtime::TaskRuntime::shared();

    std::mutex pending_mutex;
    std::condition_variable pending_done;
    std::size_t pending = 0;

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        json request = json::parse(line, nullptr, false);
        if (request.is_discarded() || !request.is_object()) {
            output.line(R"({"id":null,"rejected":"invalid request: not a JSON object"})");
            continue;
        }
        json id = request.value("id", json());
        auto name = request.value("cmd", std::string());
        json args = request.value("args", json::object());
        {
            std::lock_guard lock(pending_mutex);
            ++pending;
        }
        runtime->spawn([&, id, name, args] {
            Answer answer = args.is_object() ? run_command(*app, name, args)
                                             : reject_text("invalid args for command `" + name + "`");
            output.line("{\"id\":" + id.dump() + (answer.resolved ? ",\"resolved\":" : ",\"rejected\":") +
                        answer.value_json + "}");
            std::lock_guard lock(pending_mutex);
            --pending;
            pending_done.notify_all();
        });
    }
    std::unique_lock lock(pending_mutex);
    pending_done.wait(lock, [&] { return pending == 0; });
    std::fflush(stdout);
    // Engine threads may be mid-report; nothing needs tearing down at exit.
    std::_Exit(0);
}
