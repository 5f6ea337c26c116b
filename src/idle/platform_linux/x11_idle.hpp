#pragma once
#include <cstdint>
#include <optional>

namespace idle::platform_linux {

// Whole seconds since the last keyboard or mouse input, from the X server
// named by DISPLAY (MIT-SCREEN-SAVER); none when it cannot tell, as on an
// Xwayland, which lacks the extension. Blocks for one request on a
// connection of its own.
std::optional<std::uint64_t> x11_idle_seconds();

}  // namespace idle::platform_linux
