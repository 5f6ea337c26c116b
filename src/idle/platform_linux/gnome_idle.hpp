#pragma once
#include <cstdint>
#include <optional>

namespace idle::platform_linux {

// Whole seconds since the last input, from mutter's idle monitor on the
// session bus (GNOME on Wayland and on X11); none when nobody answers in time.
std::optional<std::uint64_t> gnome_idle_seconds();

}  // namespace idle::platform_linux
