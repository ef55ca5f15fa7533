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

namespace corvelin::lib {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(Size const&) const = default;
};

struct Rgba {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

struct WindowConfig {
    std::string label;
    std::string url; // an application page: a path into the embedded front-end files
    std::optional<std::string> title;
    Size size{800, 600};
    std::optional<Size> min_size;
    std::optional<Size> max_size;
    bool center = false;
    bool resizable = true;
    bool visible = true;
    bool decorations = true;
    bool focus = true;
    bool drag_drop_enabled = true;
    bool skip_taskbar = false;
    bool always_on_top = false;
    std::optional<Rgba> background;
};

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

} // namespace corvelin::lib
