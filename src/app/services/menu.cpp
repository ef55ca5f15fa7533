/*
 * Registers the "plugin:menu|popup" command. Its handler parses the call's argument object and
 * turns the "items" array into ContextMenuItem values through read_items. It then asks the window
 * host to pop the menu up over the calling window. Bad arguments or bad items reject the call at
 * once with a text. Otherwise the answer waits for the window host's callback, which resolves with
 * the chosen id as JSON text, or with null.
 */
#include "app/services/menu.h"

#include "app/services/service_host.h"
#include "platform/json/json_text.h"

#include <nlohmann/json.hpp>

namespace corvelin::app {
namespace {

using nlohmann::json;

// Deepest list read_items accepts. The top list is depth 0, so nine levels of lists pass (depths 0
// through 8) and a tenth fails.
constexpr int max_depth = 8;

// Reads one list at the given depth and fails on the first bad entry, with no partial result. The
// array check comes before the depth check, so a non-array reports the array error even when it is
// too deep. A missing "separator" counts as false and a missing "enabled" as true. A separator
// item skips every other field.
Result<std::vector<ContextMenuItem>> read_items(json const& list, int depth)
{
    if (!list.is_array())
        return Error{"items must be an array"};
    if (depth > max_depth)
        return Error{"menus nest too deep"};
    std::vector<ContextMenuItem> items;
    for (auto const& entry : list) {
        if (!entry.is_object())
            return Error{"an item must be an object"};
        ContextMenuItem item;
        auto separator = entry.value("separator", json(false));
        if (!separator.is_boolean())
            return Error{"separator must be true or false"};
        item.separator = separator.get<bool>();
        // An entry with "items" is a sub-menu and needs no id, but its text and enabled are still
        // checked. For example, {"text":"Add to","items":[]} gives an item with an empty items
        // list and no id read.
        if (!item.separator) {
            auto text = entry.value("text", json());
            auto enabled = entry.value("enabled", json(true));
            if (!text.is_string() || !enabled.is_boolean())
                return Error{"an item needs a text, and enabled must be true or false"};
            item.text = text.get<std::string>();
            item.enabled = enabled.get<bool>();
            if (entry.contains("items")) {
                // A failure deep in the tree is passed up unchanged, so the message says what was
                // wrong but not where.
                auto nested = read_items(entry["items"], depth + 1);
                if (!nested)
                    return nested;
                item.items = std::move(nested).value();
            } else {
                auto id = entry.value("id", json());
                if (!id.is_string())
                    return Error{"an item needs an id"};
                item.id = id.get<std::string>();
            }
        }
        items.push_back(std::move(item));
    }
    return items;
}

} // namespace

void register_menu_plugin(ServiceHost& app)
{
    // The lambda captures app by reference, so the host must outlive this handler. Parsing with
    // exceptions turned off yields a discarded value for bad text, which is not an object and so
    // rejects.
    app.plugins().add("plugin:menu|popup", [&app](PluginCall call) {
        auto answer = call.call.answer;
        auto args = json::parse(call.call.args_json, nullptr, false);
        if (!args.is_object())
            return answer->reject(json_string_text("arguments must be an object"));
        // A missing "items" reads as null, which read_items rejects as not an array.
        auto items = read_items(args.value("items", json()), 0);
        if (!items)
            return answer->reject(json_string_text(items.error().message));
        // The shared answer is copied into the callback, so the call can be resolved after this
        // handler has returned. No choice is sent as the JSON text null.
        app.window_host().popup_menu(call.call.window_label, items.value(),
                                     [answer](std::optional<std::string> chosen) {
                                         answer->resolve(chosen ? json_string_text(*chosen) : "null");
                                     });
    });
}

} // namespace corvelin::app
