#pragma once
#include <cstdint>

namespace idle::platform_linux {

// Whole seconds since the last keyboard or mouse input; 0 when it cannot
// tell. Asks the desktop's sources in order and takes the first answer, so
// X11 speaks only where no compositor does. Called on the main thread (the
// command) and on the worker pool (the watcher, the capture loop); it never
// blocks for long.
std::uint64_t idle_seconds();

}  // namespace idle::platform_linux
