/*
 * Turns the embedded configuration JSON into an AppConfig, reading required keys with at and
 * optional ones with value and a default. Each window entry becomes a WindowConfig, in order,
 * unless it sets create to false. Any JSON library error, such as a missing required key or a
 * wrong type, is rethrown as one std::runtime_error carrying the library's message.
 */
#include "app/config.h"

#include "platform/json/json_text.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace corvelin::app {
namespace {

using nlohmann::json;

std::optional<Size> size_of(json const& window, char const* width_key, char const* height_key)
{
    // A size is absent only when both keys are missing; giving one without the other makes at
    // throw, which parse_config reports as a bad configuration.
    if (!window.contains(width_key) && !window.contains(height_key))
        return std::nullopt;
    return Size{window.at(width_key).get<int>(), window.at(height_key).get<int>()};
}

WindowConfig window_of(json const& window)
{
    WindowConfig config;
    config.label = window.at("label").get<std::string>();
    config.url = window.value("url", "index.html");
    if (window.contains("title"))
        config.title = window.at("title").get<std::string>();
    // Without width and height the WindowConfig's own default size is kept.
    config.size = size_of(window, "width", "height").value_or(config.size);
    config.min_size = size_of(window, "minWidth", "minHeight");
    config.max_size = size_of(window, "maxWidth", "maxHeight");
    config.center = window.value("center", false);
    config.resizable = window.value("resizable", true);
    config.visible = window.value("visible", true);
    config.decorations = window.value("decorations", true);
    config.focus = window.value("focus", true);
    config.drag_drop_enabled = window.value("dragDropEnabled", true);
    config.skip_taskbar = window.value("skipTaskbar", false);
    config.always_on_top = window.value("alwaysOnTop", false);
    if (window.contains("backgroundColor")) {
        auto channels = window.at("backgroundColor").get<std::vector<int>>();
        // A three-channel colour gets alpha 255, so [30, 30, 30] becomes {30, 30, 30, 255}.
        if (channels.size() != 3 && channels.size() != 4)
            throw std::runtime_error("backgroundColor of window " + config.label + " needs 3 or 4 channels");
        config.background =
            Rgba{static_cast<std::uint8_t>(channels[0]), static_cast<std::uint8_t>(channels[1]),
                 static_cast<std::uint8_t>(channels[2]),
                 static_cast<std::uint8_t>(channels.size() == 4 ? channels[3] : 255)};
    }
    return config;
}

} // namespace

AppConfig parse_config(std::string_view json_text)
{
    try {
        auto document = json::parse(json_text);
        AppConfig config;
        config.product_name = document.at("productName").get<std::string>();
        config.version = document.at("version").get<std::string>();
        config.identifier = document.at("identifier").get<std::string>();
        auto const& package = document.value("package", json::object());
        config.description = package.value("description", "");
        config.authors = package.value("authors", std::vector<std::string>{});

        auto const& app = document.at("app");
        for (auto const& window : app.value("windows", json::array())) {
            if (!window.value("create", true))
                continue;
            config.windows.push_back(window_of(window));
        }
        if (app.contains("trayIcon")) {
            auto const& tray = app.at("trayIcon");
            TrayConfig tray_config;
            tray_config.id = tray.value("id", "main");
            tray_config.icon_path = tray.at("iconPath").get<std::string>();
            // showMenuOnLeftClick wins over menuOnLeftClick, and when neither is given the menu
            // shows on left click.
            tray_config.menu_on_left_click =
                tray.value("showMenuOnLeftClick", tray.value("menuOnLeftClick", true));
            config.tray = tray_config;
        }
        auto const& security = app.value("security", json::object());
        config.content_security_policy = security.value("csp", "");
        auto const& asset_protocol = security.value("assetProtocol", json::object());
        // The asset protocol stays off unless security.assetProtocol.enable is true, and the allow
        // list is empty unless assetProtocol.scope.allow is given.
        config.asset_protocol_enabled = asset_protocol.value("enable", false);
        config.asset_scope_allow =
            asset_protocol.value("scope", json::object()).value("allow", std::vector<std::string>{});

        // The plugins object is kept whole as text so each plugin can parse its own section later;
        // when it is absent, the text of an empty JSON object is kept.
        config.plugins_json = corvelin::json_text(document.value("plugins", json::object()));
        auto const& plugins = document.value("plugins", json::object());
        // Once a deep-link section exists, its desktop.schemes list is required and a missing key
        // throws.
        if (plugins.contains("deep-link"))
            config.deep_link_schemes =
                plugins.at("deep-link").at("desktop").at("schemes").get<std::vector<std::string>>();
        return config;
    } catch (json::exception const& error) {
        throw std::runtime_error(std::string("bad application configuration: ") + error.what());
    }
}

} // namespace corvelin::app
