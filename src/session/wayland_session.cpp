#include "session/wayland_session.hpp"

#include "session/environment.hpp"

#include <algorithm>
#include <cctype>

namespace session {
namespace {

std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

bool is_wayland_session() {
    const auto type = ascii_lower(read_env_or_empty("XDG_SESSION_TYPE"));
    const auto display = read_env_or_empty("WAYLAND_DISPLAY");
    if (type == "wayland") return true;
    if (type == "x11") return false;
    return ascii_lower(display).find("wayland") != std::string::npos;
}

}  // namespace session
