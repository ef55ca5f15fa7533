/*
 * Registers the credential commands get, set and delete on one serial queue that all three share,
 * so calls are taken in the order they arrive. Each task parses its arguments on the queue, and
 * any CallError from a bad argument or a failed store call becomes the call's rejection text. get
 * leaves the queue once its arguments are checked: it posts the secret lookup to the event loop
 * and answers from the lookup's callback. set and delete make their store call inside the queued
 * task and answer from its result.
 */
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
    // An empty key is refused, so every store call below gets a non-empty key.
    auto key = string_argument(args, "key");
    if (key.empty())
        throw CallError("argument \"key\" must not be empty");
    return key;
}

// "owner": a text, or null (or absent) for an entry stored without an owner.
std::optional<std::string> owner_argument(json const& args)
{
    // Absent and null both mean "without an owner"; an empty text or a non-text is refused, so ""
    // never stands for an owner.
    auto it = args.find("owner");
    if (it == args.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string() || it->get_ref<std::string const&>().empty())
        throw CallError("argument \"owner\" must be a non-empty string or null");
    return it->get<std::string>();
}

// The owner's entry when there is one, else another of the key's (a store cut short leaves two).
json answer_of(std::vector<secret::SecretEntry> const& entries, std::optional<std::string> const& owner)
{
    if (entries.empty())
        return nullptr;
    // The first entry is the fallback, and the loop keeps the last entry whose owner matches. For
    // example, with [A owned by "x", B with no owner], owner null picks B and owner "y" falls back
    // to A.
    auto chosen = entries.front();
    for (auto const& entry : entries)
        if (entry.owner == owner)
            chosen = entry;
    return {{"value", chosen.value}, {"owner", chosen.owner ? json(*chosen.owner) : json(nullptr)}};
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
        // Parsing inside the queued task keeps get in call order behind any set or delete queued
        // before it.
        queue->push([&app, call = std::move(call)] {
            auto answer = call.call.answer;
            std::string key;
            std::optional<std::string> owner;
            try {
                auto args = parse_arguments(call.call.args_json);
                key = key_argument(args);
                owner = owner_argument(args);
            } catch (CallError const& error) {
                return answer->reject(json_text_of(error.what()));
            }
            // The queued task ends once this is posted, and the answer comes later from the
            // lookup's callback.
            app.post([answer, key, owner] {
                secret::lookup(key, [answer, owner](secret::LookupResult found) {
                    // A failed lookup rejects with the store's message; a key with no entries
                    // resolves to null through answer_of.
                    if (!found)
                        return answer->reject(json_text_of(found.error().message));
                    answer->resolve(json_text(answer_of(found.value(), owner)));
                });
            });
        });
    });
    app.plugins().add("plugin:credentials|set", [queue](PluginCall call) {
        queue_call(queue, std::move(call), [](json const& args) {
            auto key = key_argument(args);
            // An owner that is null or absent stores the entry without an owner; a store failure
            // is turned into a CallError and so into a rejection.
            if (auto stored = secret::store(key, string_argument(args, "value"), owner_argument(args));
                !stored)
                throw CallError(stored.error().message);
            return json(nullptr);
        });
    });
    app.plugins().add("plugin:credentials|delete", [queue](PluginCall call) {
        queue_call(queue, std::move(call), [](json const& args) {
            auto key = key_argument(args);
            // Without "owner" every entry of the key goes.
            std::optional<secret::Owned> owned;
            // A present "owner": null gives an Owned holding nullopt, which removes only the
            // entries without an owner rather than all of them.
            if (args.contains("owner"))
                owned = secret::Owned{owner_argument(args)};
            if (auto removed = secret::remove(key, owned); !removed)
                throw CallError(removed.error().message);
            return json(nullptr);
        });
    });
}

} // namespace corvelin::app
