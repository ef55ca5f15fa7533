#pragma once

// How a window is to be made: its label, page, size and decorations.

#include <cstdint>
#include <optional>
#include <string>

namespace corvelin::webhost {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(Size const&) const = default;
};

struct Rgba {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

// How a window's web view draws its page: composited with the graphics
// hardware where there is some, or by the processor alone.
enum class Rendering {
    Accelerated,
    Software,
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
    Rendering rendering = Rendering::Accelerated;
};

} // namespace corvelin::webhost
