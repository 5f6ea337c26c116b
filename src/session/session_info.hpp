#pragma once
// The desktop-session report the page reads to decide on its restart banner.
#include <nlohmann/json.hpp>

#include <string>

namespace session {

struct SessionInfo {
    std::string os = "linux";
    std::string session_type;  // "wayland", "x11" or "unknown"
    bool needs_x11 = false;
    bool extension_active = false;
    // GNOME on Wayland whose extension does not answer yet: only a new login
    // makes GNOME Shell load a newly installed extension. False on a Shell
    // too old for either form of it.
    bool needs_relogin = false;

    bool operator==(const SessionInfo&) const = default;
};

// The five keys in field order.
nlohmann::ordered_json to_json(const SessionInfo& info);

// Never fails; runs gdbus on the calling thread.
SessionInfo cmd_session_info();

}  // namespace session
