#pragma once
// Reading what the desktop tools print. Their output is outside input: any
// bytes at all must give an answer or nothing, never a crash.
#include "activity/active_window.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace activity::platform_linux {

// gdbus's reply to the extension's GetFocused.
std::optional<ActiveWindow> parse_focused_reply(std::string_view gdbus_stdout);

// `hyprctl activewindow -j`.
std::optional<ActiveWindow> parse_hyprland_reply(std::string_view hyprctl_stdout);

// `swaymsg -t get_tree --raw`.
std::optional<ActiveWindow> parse_sway_tree(std::string_view swaymsg_stdout);

// The first focused node of a sway tree, depth first, in pre-order: the
// node, then its "nodes", then its "floating_nodes".
std::optional<ActiveWindow> find_focused_sway(const nlohmann::json& node);

}  // namespace activity::platform_linux
