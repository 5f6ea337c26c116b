#pragma once
#include <cstdint>

namespace idle::platform_linux {

// Whole seconds since the last keyboard or mouse input, from the first
// source that answers: the desktop's own, then the X server; 0 when none
// can tell. Blocks for one request of each source it tries.
std::uint64_t idle_seconds();

}  // namespace idle::platform_linux
