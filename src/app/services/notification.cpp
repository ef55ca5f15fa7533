/*
 * Registers the notification commands and pushes every call onto one serial queue that all of them
 * share, so the desktop notifier runs one call at a time, in arrival order. Each body gets the
 * parsed argument object through answer_call, which resolves with the body's value or rejects with
 * a CallError's text. The permission commands only report whether notifications are available
 * under the configured product name.
 */
#include "app/services/notification.h"

#include "app/services/plugin_args.h"
#include "app/services/service_host.h"
#include "platform/desktop/notifier.h"
#include "util/serial_queue.h"

namespace corvelin::app {
namespace {

using nlohmann::json;

// The handler returns at once. The call is moved into the queued task and answered there, on the
// queue's worker.
void add(ServiceHost& app, std::shared_ptr<util::SerialQueue> const& queue, char const* command,
         std::function<json(json const&)> body)
{
    app.plugins().add(std::string("plugin:notification|") + command,
                      [queue, body = std::move(body)](PluginCall call) {
                          queue->push([call = std::move(call), body] { answer_call(call.call, body); });
                      });
}

} // namespace

void register_notification_plugin(ServiceHost& app)
{
    // libnotify keeps process-wide state: one queue keeps its calls apart.
    auto queue = util::SerialQueue::create();
    auto name = app.context().config.product_name;
    add(app, queue, "is_permission_granted",
        [name](json const&) { return json(desktop::notifications_available(name)); });
    // request_permission and permission_state share one body, so they always give the same answer.
    for (auto const* command : {"request_permission", "permission_state"})
        add(app, queue, command, [name](json const&) {
            return json(desktop::notifications_available(name) ? "granted" : "denied");
        });
    add(app, queue, "notify", [name](json const& args) {
        auto options = args.find("options");
        if (options == args.end() || !options->is_object())
            throw CallError("argument \"options\" must be an object");
        // title is required and rejects when missing. body and icon become empty text when they
        // are missing or are not strings.
        auto title = string_argument(*options, "title");
        auto optional_text = [&](char const* key) {
            auto it = options->find(key);
            return it != options->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        // A failed show is turned into a CallError, so answer_call rejects with the notifier's own
        // message.
        if (auto shown =
                desktop::show_notification(name, title, optional_text("body"), optional_text("icon"));
            !shown)
            throw CallError(shown.error().message);
        return json(nullptr);
    });
}

} // namespace corvelin::app
