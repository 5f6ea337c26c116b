#include "idle/platform_linux/idle_seconds.hpp"

#include "idle/platform_linux/gnome_idle.hpp"
#include "idle/platform_linux/wayland_idle.hpp"
#include "idle/platform_linux/x11_idle.hpp"

#include <optional>

namespace idle::platform_linux {
namespace {

using Source = std::optional<std::uint64_t> (*)();

// The desktop's own answer first: the compositor sees all input, while an
// X server under a Wayland compositor (Xwayland) sees only its own clients'
// and has no MIT-SCREEN-SAVER anyway.
constexpr Source kSources[] = {gnome_idle_seconds, wayland_idle_seconds, x11_idle_seconds};

}  // namespace

std::uint64_t idle_seconds() {
    for (Source source : kSources)
        if (const auto seconds = source()) return *seconds;
    return 0;
}

}  // namespace idle::platform_linux
