#pragma once
#include "screenshot/captured_frame.hpp"

#include <optional>
#include <vector>

namespace screenshot::gnome_linux {

// The whole screen from the companion GNOME Shell extension: one frame
// (monitor 0 of 1), or nothing whenever anything on the way fails. Blocking.
std::optional<std::vector<CapturedFrame>> capture_via_extension();

}  // namespace screenshot::gnome_linux
