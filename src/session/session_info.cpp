#include "session/session_info.hpp"

#include "session/companion_extension.hpp"
#include "session/environment.hpp"
#include "session/gnome_shell_version.hpp"
#include "session/wayland_session.hpp"

#include <algorithm>
#include <cctype>

namespace session {
namespace {

bool shell_too_old_for_extension() {
    const auto major = gnome_shell_major_version();
    return major && *major < kFirstScriptShell;
}

}  // namespace

nlohmann::ordered_json to_json(const SessionInfo& info) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["os"] = info.os;
    out["session_type"] = info.session_type;
    out["needs_x11"] = info.needs_x11;
    out["extension_active"] = info.extension_active;
    out["needs_relogin"] = info.needs_relogin;
    return out;
}

SessionInfo cmd_session_info() {
    SessionInfo info;
    if (is_wayland_session()) {
        info.session_type = "wayland";
        info.extension_active = extension_active();
        auto desktop = read_env_or_empty("XDG_CURRENT_DESKTOP");
        std::transform(desktop.begin(), desktop.end(), desktop.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        // A relogin helps only a Shell that loads one of the extension's
        // forms; on an older one the banner would never go away.
        info.needs_relogin = desktop.find("GNOME") != std::string::npos && !info.extension_active &&
                             !shell_too_old_for_extension();
    } else {
        info.session_type = read_env_or_empty("DISPLAY").empty() ? "unknown" : "x11";
        info.extension_active = extension_active();
    }
    return info;
}

}  // namespace session
