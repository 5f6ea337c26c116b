#pragma once

namespace session {

// Whether the desktop session is a Wayland one: XDG_SESSION_TYPE decides when
// it names wayland or x11, else a WAYLAND_DISPLAY that mentions wayland.
bool is_wayland_session();

}  // namespace session
