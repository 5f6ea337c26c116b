#include "activity/platform_linux/current.hpp"

#include "activity/platform_linux/tool_replies.hpp"
#include "activity/platform_linux/x11_properties.hpp"
#include "proc/system_command.hpp"
#include "session/companion_extension.hpp"
#include "session/environment.hpp"

#include <chrono>
#include <initializer_list>
#include <string_view>

namespace activity::platform_linux {
namespace {

// A compositor that stops answering its socket must not hold the probe up
// for longer than a sample lasts.
constexpr std::chrono::seconds kToolLimit{5};

// The tool's standard output when it ran, exited with 0 in time and printed
// something. A tool that is not on the search path is not started at all.
std::optional<std::string> tool_output(const char* program, std::initializer_list<std::string_view> args) {
    if (!proc::find_program(program)) return std::nullopt;
    auto run = proc::system_command(program).args(args).time_limit(kToolLimit).output();
    if (!run || !run->success() || run->stdout_bytes.empty()) return std::nullopt;
    return std::move(run->stdout_bytes);
}

// Whether any of these variables is set. hyprctl finds its compositor only
// through HYPRLAND_INSTANCE_SIGNATURE, and swaymsg only through SWAYSOCK or
// I3SOCK: without one, swaymsg asks `sway --get-socketpath` and `i3
// --get-socketpath` through two shells, five processes that cannot find a
// socket, at every sample. Each tool is started only where it can answer.
bool any_set(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (!session::read_env_or_empty(name).empty()) return true;
    }
    return false;
}

}  // namespace

std::optional<ActiveWindow> current() {
    if (const auto reply = session::call_extension("GetFocused", session::kFocusedCallLimit)) {
        if (auto window = parse_focused_reply(*reply)) return window;
    }
    // Once X11 names a focused window its answer stands, even without any
    // usable property: the Wayland tools would only describe another desktop.
    if (auto x11 = x11_focused_window(); x11.found_window) return std::move(x11.window);
    if (any_set({"HYPRLAND_INSTANCE_SIGNATURE"})) {
        if (const auto reply = tool_output("hyprctl", {"activewindow", "-j"})) {
            if (auto window = parse_hyprland_reply(*reply)) return window;
        }
    }
    if (any_set({"SWAYSOCK", "I3SOCK"})) {
        if (const auto reply = tool_output("swaymsg", {"-t", "get_tree", "--raw"})) {
            if (auto window = parse_sway_tree(*reply)) return window;
        }
    }
    return std::nullopt;
}

}  // namespace activity::platform_linux
