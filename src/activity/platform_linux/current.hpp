#pragma once
// Which application and window have the keyboard focus now, on any Linux
// desktop. Blocking: it runs desktop tools and X11 requests on the calling
// thread, keeps no state and takes no lock, so calls may overlap freely.
#include "activity/active_window.hpp"

#include <optional>

namespace activity::platform_linux {

using activity::ActiveWindow;

// Tries, in order, the companion GNOME Shell extension, the X11 window
// properties, Hyprland and sway (each tool only when its compositor's
// variable is set); the first that finds a window answers.
std::optional<ActiveWindow> current();

}  // namespace activity::platform_linux
