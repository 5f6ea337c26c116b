#include "idle/platform_linux/idle_seconds.hpp"

#include "idle/platform_linux/gnome_idle.hpp"
#include "idle/platform_linux/x11_idle.hpp"

namespace idle::platform_linux {

std::uint64_t idle_seconds() {
    // The desktop's own answer first: the Xwayland of a Wayland desktop has
    // no screen-saver extension, or one that sees only X11 clients' input.
    for (auto source : {gnome_idle_seconds, x11_idle_seconds}) {
        if (const auto seconds = source()) return *seconds;
    }
    return 0;
}

}  // namespace idle::platform_linux
