#pragma once

// The built-in application configuration: identity, windows, tray icon,
// security switches and the plugins' own sections. It is compiled into the
// program from config/corvelin.conf.json and parsed once while the application
// context is built.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webhost/window_config.h"

namespace corvelin::app {

using webhost::Rgba;
using webhost::Size;
using webhost::WindowConfig;

struct TrayConfig {
    std::string id = "main";
    std::string icon_path;
    bool menu_on_left_click = true;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string description;
    std::vector<std::string> authors;
    std::vector<WindowConfig> windows; // in creation order
    std::optional<TrayConfig> tray;
    std::string content_security_policy;
    bool asset_protocol_enabled = false;
    std::vector<std::string> asset_scope_allow; // patterns such as "$APPLOCALDATA/caches/**"
    std::vector<std::string> deep_link_schemes;
    std::string plugins_json; // the whole "plugins" object, for plugins to read their own part
};

// Throws std::runtime_error naming the bad key.
AppConfig parse_config(std::string_view json_text);

} // namespace corvelin::app
