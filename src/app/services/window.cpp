/*
 * Registers the window commands with the plugin registry. Each handler acts on the window whose
 * label the call came from and answers through the call's answer. Simple actions share add_action,
 * which forwards one fixed WindowAction, and boolean queries share add_query, which reads one flag
 * of the window's state. Close, toggle-maximize and set_fullscreen have their own handlers because
 * they defer the action, read state first or parse an argument. Every lambda captures the
 * ServiceHost by reference, so the host must outlive the registered handlers.
 */
#include "app/services/window.h"

#include "app/services/service_host.h"
#include "platform/json/json_text.h"

#include <nlohmann/json.hpp>

namespace corvelin::app {
namespace {

using nlohmann::json;

// The action is captured by value, so each registered command keeps its own WindowAction. The
// answer is null whether or not the window still exists.
void add_action(ServiceHost& app, std::string const& command, WindowAction action)
{
    app.plugins().add("plugin:window|" + command, [&app, action](PluginCall call) {
        app.window_host().apply(call.call.window_label, action);
        call.call.answer->resolve("null");
    });
}

// A plain function pointer is enough because the callers pass lambdas without captures. A missing
// window answers false, the same as a flag that is off.
void add_query(ServiceHost& app, std::string const& command, bool (*read)(WindowState const&))
{
    app.plugins().add("plugin:window|" + command, [&app, read](PluginCall call) {
        auto state = app.window_host().state(call.call.window_label);
        call.call.answer->resolve(state && read(*state) ? "true" : "false");
    });
}

} // namespace

void register_window_plugin(ServiceHost& app)
{
    auto& plugins = app.plugins();
    plugins.add("plugin:window|show", [&app](PluginCall call) {
        app.window_host().show(call.call.window_label);
        call.call.answer->resolve("null");
    });
    plugins.add("plugin:window|hide", [&app](PluginCall call) {
        app.window_host().hide(call.call.window_label);
        call.call.answer->resolve("null");
    });
    plugins.add("plugin:window|set_focus", [&app](PluginCall call) {
        app.window_host().focus(call.call.window_label);
        call.call.answer->resolve("null");
    });
    plugins.add("plugin:window|close", [&app](PluginCall call) {
        // Answered first: the window (and its page) may be gone right after.
        auto label = call.call.window_label;
        call.call.answer->resolve("null");
        // The close runs through app.post instead of inline, which keeps the resolve above ahead
        // of the window going away.
        app.post([&app, label] { app.window_host().request_close(label); });
    });
    add_action(app, "minimize", WindowAction::Minimize);
    add_action(app, "maximize", WindowAction::Maximize);
    add_action(app, "start_dragging", WindowAction::StartDragging);
    // One handler serves both command names. It reads the current state first, so a maximized
    // window gets Unmaximize and any other gets Maximize. Without a state nothing is applied, but
    // null is still answered.
    auto toggle = [&app](PluginCall call) {
        auto state = app.window_host().state(call.call.window_label);
        if (state)
            app.window_host().apply(call.call.window_label,
                                    state->maximized ? WindowAction::Unmaximize : WindowAction::Maximize);
        call.call.answer->resolve("null");
    };
    plugins.add("plugin:window|toggle_maximize", toggle);
    plugins.add("plugin:window|internal_toggle_maximize", toggle);
    plugins.add("plugin:window|set_fullscreen", [&app](PluginCall call) {
        // Parsing with exceptions off yields a discarded value for bad text, and that value is not
        // an object. So malformed text, a missing key or a non-boolean such as {"value": 1} all
        // take the reject path.
        auto args = json::parse(call.call.args_json, nullptr, false);
        auto value = args.is_object() ? args.value("value", json()) : json();
        if (!value.is_boolean())
            return call.call.answer->reject(json_string_text("value must be true or false"));
        app.window_host().apply(call.call.window_label, value.get<bool>() ? WindowAction::EnterFullscreen
                                                                          : WindowAction::LeaveFullscreen);
        call.call.answer->resolve("null");
    });
    add_query(app, "is_fullscreen", [](WindowState const& state) { return state.fullscreen; });
    add_query(app, "is_visible", [](WindowState const& state) { return state.visible; });
    add_query(app, "is_maximized", [](WindowState const& state) { return state.maximized; });
}

} // namespace corvelin::app
