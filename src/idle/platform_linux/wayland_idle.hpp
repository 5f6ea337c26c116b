#pragma once
#include <cstdint>
#include <optional>

namespace idle::platform_linux {

// Whole seconds since the last input, as the Wayland compositor named by
// WAYLAND_DISPLAY tells it through its idle protocol (ext-idle-notify-v1, or
// the older org_kde_kwin_idle that wlroots 0.15 offers alone); none when no
// compositor answers there or it offers neither protocol.
//
// The protocols only notify, after a timeout without input, so the answer
// comes from a connection of the agent's own that a thread of its own keeps
// listening; the first call (and the first after the compositor went away or
// WAYLAND_DISPLAY changed) connects and waits at most half a second for the
// compositor, later calls only read what that thread has seen. Input before
// the first call is not known: the count starts there.
std::optional<std::uint64_t> wayland_idle_seconds();

}  // namespace idle::platform_linux
