#pragma once
#include <cstdint>

namespace idle::platform_linux {

// Whole seconds since the last keyboard or mouse input, from the X server
// named by DISPLAY (MIT-SCREEN-SAVER); 0 when it cannot tell. Blocks for one
// request on a connection of its own.
std::uint64_t idle_seconds();

}  // namespace idle::platform_linux
