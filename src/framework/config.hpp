#pragma once
// What the application is built from: its identity, windows, tray icon and page.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/page_files.hpp"

namespace framework {

// Raw 8-bit RGBA pixels, rows top to bottom, no padding.
struct RgbaImage {
    std::span<const std::uint8_t> pixels;
    int width = 0;
    int height = 0;
};

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowConfig {
    std::string label;
    std::string url;  // a page file, e.g. "index.html"
    std::string title;
    int width = 800, height = 600;
    std::optional<int> min_width, min_height;
    bool center = true;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    Rgba background{255, 255, 255, 255};
};

struct TrayConfig {
    std::optional<std::string> id;  // the framework uses "main" when none is given
    RgbaImage icon;
    std::string tooltip;
};

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;  // reverse-DNS, e.g. com.quorvel.desktop
};

struct Config {
    Identity identity;
    std::vector<WindowConfig> windows;
    std::optional<TrayConfig> tray;
    RgbaImage window_icon;
    PageFiles page_files;
    // Page operations the page may use besides invoking the program's commands
    // ("event.listen", "event.unlisten"); every other operation is refused.
    std::vector<std::string> allowed_operations;
};

}  // namespace framework
