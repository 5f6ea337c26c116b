#pragma once
#include <cstdint>
#include <optional>

namespace idle::platform_linux {

// Whole seconds since the last keyboard or mouse input, from the X server
// named by DISPLAY (MIT-SCREEN-SAVER); none when there is no server or it
// lacks the extension, as the Xwayland of the Wayland desktops does. Blocks
// for one request on a connection of its own.
std::optional<std::uint64_t> x11_idle_seconds();

}  // namespace idle::platform_linux
