/*
 * Serves "loading_complete" and "create_new_window" through one handler that matches the command
 * name and runs the body as a task on the shared task runtime. create_new_window reads its record
 * from the arguments in object or array form and rejects with a fixed text when it cannot. Both
 * bodies otherwise resolve with null.
 */
#include "lib/window_commands.h"

#include "platform/runtime/task_runtime.h"

#include <nlohmann/json.hpp>

namespace corvelin::lib {
namespace {

struct CreateNewWindow {
    std::string url;
    std::string label;
    std::string title;
};

// The record in object form (unknown keys ignored) or array form (fields in order).
std::optional<CreateNewWindow> create_new_window_of(nlohmann::json const& value)
{
    // A field that is not a string yields nothing, so the check below refuses the whole record.
    auto text = [](nlohmann::json const& field) -> std::optional<std::string> {
        if (!field.is_string())
            return std::nullopt;
        return field.get<std::string>();
    };
    std::optional<std::string> url, label, title;
    if (value.is_object()) {
        if (value.contains("url"))
            url = text(value.at("url"));
        if (value.contains("label"))
            label = text(value.at("label"));
        if (value.contains("title"))
            title = text(value.at("title"));
    } else if (value.is_array() && value.size() == 3) {
        // Only a three-element array is read; any other length leaves all three fields empty and
        // refuses.
        url = text(value[0]);
        label = text(value[1]);
        title = text(value[2]);
    }
    if (!url || !label || !title)
        return std::nullopt;
    return CreateNewWindow{*url, *label, *title};
}

} // namespace

void run_loading_complete(std::shared_ptr<Application> const& app, CommandCall call)
{
    app->loading_complete();
    call.answer->resolve("null");
}

void run_create_new_window(std::shared_ptr<Application> const& app, CommandCall call)
{
    // Parsing without exceptions: malformed text becomes a discarded value, which is not an
    // object, so it rejects like a missing key.
    auto args = nlohmann::json::parse(call.args_json, nullptr, false);
    std::optional<CreateNewWindow> record;
    if (args.is_object() && args.contains("createNewWindow"))
        record = create_new_window_of(args.at("createNewWindow"));
    if (!record) {
        call.answer->reject(json_text_of("invalid args `createNewWindow` for command `create_new_window`"));
        return;
    }
    // A taken label or a failed build is no concern of the caller.
    app->create_window(record->url, record->label, record->title);
    call.answer->resolve("null");
}

CommandHandler make_window_command_handler(std::shared_ptr<Application> const& app)
{
    std::weak_ptr<Application> weak = app;
    return [weak](CommandCall call) {
        using Body = void (*)(std::shared_ptr<Application> const&, CommandCall);
        Body body = nullptr;
        if (call.command == "loading_complete")
            body = &run_loading_complete;
        else if (call.command == "create_new_window")
            body = &run_create_new_window;
        // An unknown name returns false without taking the call, so the caller can still answer
        // it.
        if (!body)
            return false;
        // The task holds only a weak pointer; if the application is gone when it runs, the body is
        // skipped.
        runtime::TaskRuntime::shared()->spawn([weak, body, call = std::move(call)]() mutable {
            if (auto app = weak.lock())
                body(app, std::move(call));
        });
        return true;
    };
}

} // namespace corvelin::lib
