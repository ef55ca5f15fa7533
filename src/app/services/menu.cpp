#include "app/services/menu.h"

#include "app/services/service_host.h"
#include "platform/json/json_text.h"

#include <nlohmann/json.hpp>

namespace corvelin::app {
namespace {

using nlohmann::json;

constexpr int max_depth = 8;

std::optional<std::string> read_items(json const& list, int depth, std::vector<ContextMenuItem>& out)
{
    if (!list.is_array())
        return "items must be an array";
    if (depth > max_depth)
        return "menus nest too deep";
    for (auto const& entry : list) {
        if (!entry.is_object())
            return "an item must be an object";
        ContextMenuItem item;
        auto separator = entry.value("separator", json(false));
        if (!separator.is_boolean())
            return "separator must be true or false";
        item.separator = separator.get<bool>();
        if (!item.separator) {
            auto text = entry.value("text", json());
            auto enabled = entry.value("enabled", json(true));
            if (!text.is_string() || !enabled.is_boolean())
                return "an item needs a text, and enabled must be true or false";
            item.text = text.get<std::string>();
            item.enabled = enabled.get<bool>();
            if (entry.contains("items")) {
                if (auto error = read_items(entry["items"], depth + 1, item.items))
                    return error;
            } else {
                auto id = entry.value("id", json());
                if (!id.is_string())
                    return "an item needs an id";
                item.id = id.get<std::string>();
            }
        }
        out.push_back(std::move(item));
    }
    return std::nullopt;
}

} // namespace

void register_menu_plugin(ServiceHost& app)
{
    app.plugins().add("plugin:menu|popup", [&app](PluginCall call) {
        auto answer = call.call.answer;
        auto args = json::parse(call.call.args_json, nullptr, false);
        std::vector<ContextMenuItem> items;
        if (!args.is_object())
            return answer->reject(json_string_text("arguments must be an object"));
        if (auto error = read_items(args.value("items", json()), 0, items))
            return answer->reject(json_string_text(*error));
        app.window_host().popup_menu(call.call.window_label, items,
                                     [answer](std::optional<std::string> chosen) {
                                         answer->resolve(chosen ? json_string_text(*chosen) : "null");
                                     });
    });
}

} // namespace corvelin::app
