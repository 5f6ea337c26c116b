#include "config/app_config.hpp"

#include "config/embedded.hpp"
#include "config/identity.hpp"

namespace run {
namespace {

framework::RgbaImage icon(std::string_view key, int size) {
    for (const auto& file : config::embedded::icons())
        if (file.key == key) return {file.bytes, size, size};
    return {};
}

framework::WindowConfig main_window() {
    framework::WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = std::string(config::kProductName);
    w.width = 420;
    w.height = 600;
    w.min_width = 380;
    w.min_height = 520;
    w.center = true;
    w.resizable = true;
    w.decorations = true;
    w.visible = true;
    w.focus = true;
    // The page's own background, so nothing light flashes before first paint.
    w.background = {2, 6, 23, 255};
    return w;
}

}  // namespace

framework::Config inner() {
    framework::Config c;
    c.identity = {std::string(config::kProductName), std::string(config::kVersion),
                  std::string(config::kIdentifier)};
    c.windows.push_back(main_window());
    c.tray = framework::TrayConfig{std::nullopt, icon("icon_512", 512), std::string(config::kProductName)};
    c.window_icon = icon("icon_32", 32);
    for (const auto& file : config::embedded::page_files())
        if (!file.key.empty()) c.page_files.emplace(std::string(file.key), file.bytes);
    c.allowed_operations = {"event.listen", "event.unlisten"};
    return c;
}

}  // namespace run
