#include "app/services/credentials.h"

#include "app/services/plugin_args.h"
#include "app/services/service_host.h"
#include "platform/secret/secret_store.h"
#include "util/serial_queue.h"

namespace corvelin::app {
namespace {

using nlohmann::json;

std::string key_argument(json const& args)
{
    auto key = string_argument(args, "key");
    if (key.empty())
        throw CallError("argument \"key\" must not be empty");
    return key;
}

// Runs body on the queue; its JSON result resolves the call, a CallError rejects it.
void queue_call(std::shared_ptr<util::SerialQueue> const& queue, PluginCall call,
                std::function<json(json const& args)> body)
{
    queue->push([call = std::move(call), body = std::move(body)] { answer_call(call.call, body); });
}

} // namespace

void register_credentials_plugin(ServiceHost& app)
{
    auto queue = util::SerialQueue::create();
    app.plugins().add("plugin:credentials|get", [&app, queue](PluginCall call) {
        queue->push([&app, call = std::move(call)] {
            auto answer = call.call.answer;
            std::string key;
            try {
                key = key_argument(parse_arguments(call.call.args_json));
            } catch (CallError const& error) {
                return answer->reject(json_text_of(error.what()));
            }
            app.post([answer, key] {
                secret::lookup(key, [answer](secret::LookupResult found) {
                    if (!found)
                        return answer->reject(json_text_of(found.error().message));
                    auto const& value = found.value();
                    answer->resolve(json_text(value ? json(*value) : json(nullptr)));
                });
            });
        });
    });
    app.plugins().add("plugin:credentials|set", [queue](PluginCall call) {
        queue_call(queue, std::move(call), [](json const& args) {
            auto key = key_argument(args);
            if (auto stored = secret::store(key, string_argument(args, "value")); !stored)
                throw CallError(stored.error().message);
            return json(nullptr);
        });
    });
    app.plugins().add("plugin:credentials|delete", [queue](PluginCall call) {
        queue_call(queue, std::move(call), [](json const& args) {
            if (auto removed = secret::remove(key_argument(args)); !removed)
                throw CallError(removed.error().message);
            return json(nullptr);
        });
    });
}

} // namespace corvelin::app
