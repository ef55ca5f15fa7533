/*
 * Turns the page's dialog commands into native message and file-chooser dialogs and answers each
 * call from the dialog's callback. "message" and "ask" share show_message, and "ask" forces Yes/No
 * buttons. "open" and "save" share show_chooser, where "directory" decides between picking a file
 * and picking a folder. A folder picked through "open" goes to on_folder_picked, which asks the
 * file-system plugin to remember it before the page gets the path.
 */
#include "app/services/dialog.h"

#include "app/services/fs.h"
#include "app/services/service_host.h"
#include "platform/dialog/native_dialog.h"
#include "platform/json/json_text.h"
#include "platform/log/log.h"

#include <nlohmann/json.hpp>

namespace corvelin::app {
namespace {

using nlohmann::json;

// Leaves out as it is when the field is absent.
Result<void> text_field(json const& args, char const* name, std::string& out)
{
    // A null default makes an absent field and an explicit null alike leave out unchanged; a
    // number, for example, gives "title must be a text".
    auto value = args.value(name, json());
    if (value.is_null())
        return {};
    if (!value.is_string())
        return Error{std::string(name) + " must be a text"};
    out = value.get<std::string>();
    return {};
}

void show_message(PluginCall call, std::optional<dialog::Buttons> forced)
{
    auto answer = call.call.answer;
    // Parsing does not throw: malformed JSON yields a discarded value, which is not an object and
    // so gets the same rejection.
    auto args = json::parse(call.call.args_json, nullptr, false);
    if (!args.is_object())
        return answer->reject(json_string_text("arguments must be an object"));
    dialog::MessageDialog message;
    std::string kind = "info";
    std::string buttons = "Ok";
    // Fields are read in this order, and the first one that is not a text rejects the call.
    for (auto [name, field] : {std::pair{"title", &message.title}, std::pair{"message", &message.message},
                               std::pair{"kind", &kind}, std::pair{"buttons", &buttons}})
        if (auto read = text_field(args, name, *field); !read)
            return answer->reject(json_string_text(read.error().message));
    if (kind == "info")
        message.kind = dialog::MessageKind::Info;
    else if (kind == "warning")
        message.kind = dialog::MessageKind::Warning;
    else if (kind == "error")
        message.kind = dialog::MessageKind::Error;
    else
        return answer->reject(json_string_text("kind must be \"info\", \"warning\" or \"error\""));
    if (buttons == "Ok")
        message.buttons = dialog::Buttons::Ok;
    else if (buttons == "OkCancel")
        message.buttons = dialog::Buttons::OkCancel;
    else if (buttons == "YesNo")
        message.buttons = dialog::Buttons::YesNo;
    else
        return answer->reject(json_string_text("buttons must be \"Ok\", \"OkCancel\" or \"YesNo\""));
    // The forced buttons replace the chosen ones only after validation, so "ask" still rejects a
    // "buttons" value it does not know.
    if (forced)
        message.buttons = *forced;
    // The answer is the JSON literal true or false.
    dialog::show_message(message, [answer](bool accepted) { answer->resolve(accepted ? "true" : "false"); });
}

void show_chooser(ServiceHost& app, PluginCall call, dialog::ChooserMode save_or_open)
{
    auto answer = call.call.answer;
    auto args = json::parse(call.call.args_json, nullptr, false);
    if (!args.is_object())
        return answer->reject(json_string_text("arguments must be an object"));
    dialog::ChooserDialog chooser;
    chooser.mode = save_or_open;
    std::string default_path;
    for (auto [name, field] : {std::pair{"title", &chooser.title}, std::pair{"defaultPath", &default_path}})
        if (auto read = text_field(args, name, *field); !read)
            return answer->reject(json_string_text(read.error().message));
    if (!default_path.empty())
        chooser.default_path = std::filesystem::path(default_path);
    // Only open reads "directory", with a default of false; save ignores it and its mode stays
    // Save.
    if (save_or_open != dialog::ChooserMode::Save) {
        auto directory = args.value("directory", json(false));
        if (!directory.is_boolean())
            return answer->reject(json_string_text("directory must be true or false"));
        chooser.mode =
            directory.get<bool>() ? dialog::ChooserMode::OpenFolder : dialog::ChooserMode::OpenFile;
    }
    // The mode is copied out so the callback knows whether the path is a folder without keeping
    // the chooser.
    auto mode = chooser.mode;
    dialog::show_chooser(chooser, [&app, answer, mode](std::optional<std::filesystem::path> path) {
        if (!path)
            return answer->resolve("null");
        // The folder is let into the scope before resolving, so the page's first file call on the
        // path already finds it allowed.
        if (mode == dialog::ChooserMode::OpenFolder)
            on_folder_picked(app, *path);
        answer->resolve(json_string_text(path->string()));
    });
}

} // namespace

void on_folder_picked(ServiceHost& app, std::filesystem::path const& folder)
{
    // Only what the user picked here widens the file-system scope, and only for reading.
    if (auto remembered = remember_picked_folder(app, folder); !remembered)
        log::warn(log::target::host, "选择的文件夹未能记住: " + remembered.error().message);
}

void register_dialog_plugin(ServiceHost& app)
{
    // The open and save handlers capture app by reference, so the ServiceHost must outlive every
    // registered handler.
    app.plugins().add("plugin:dialog|message",
                      [](PluginCall call) { show_message(std::move(call), std::nullopt); });
    app.plugins().add("plugin:dialog|ask",
                      [](PluginCall call) { show_message(std::move(call), dialog::Buttons::YesNo); });
    app.plugins().add("plugin:dialog|open", [&app](PluginCall call) {
        show_chooser(app, std::move(call), dialog::ChooserMode::OpenFile);
    });
    app.plugins().add("plugin:dialog|save", [&app](PluginCall call) {
        show_chooser(app, std::move(call), dialog::ChooserMode::Save);
    });
}

} // namespace corvelin::app
