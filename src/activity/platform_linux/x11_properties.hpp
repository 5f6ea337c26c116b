#pragma once
// The focused window as X11 describes it, through the window manager's
// _NET_ACTIVE_WINDOW and the window's own properties. Each lookup opens and
// closes its own connection.
#include "activity/active_window.hpp"

#include <xcb/xcb.h>

#include <optional>
#include <string>
#include <string_view>

namespace activity::platform_linux {

// The atom called `name`, created when the server has none yet; none when
// the request fails or yields atom 0.
std::optional<xcb_atom_t> intern(xcb_connection_t* conn, std::string_view name);

// The bytes of a STRING property of `window`; none when the request fails or
// the value is empty (a property of another type reads as empty).
std::optional<std::string> get_property_bytes(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t property);

// What the X11 back-end found.
struct X11Lookup {
    // False when there is no X server, no screen or no focused window: the
    // probe then asks the next back-end. True makes `window` the answer.
    bool found_window = false;
    ActiveWindow window;
};

X11Lookup x11_focused_window();

// The pieces of the lookup that read property bytes, apart for testing. Each
// name and title is cut to kMaxTextCodePoints.
// WM_CLASS: the class (second piece) when there are two or more, else the instance.
std::optional<std::string> app_name_from_wm_class(std::string_view bytes);
// /proc/<pid>/comm: valid UTF-8, trimmed, non-empty.
std::optional<std::string> app_name_from_comm(std::string_view bytes);
// _NET_WM_NAME: valid UTF-8 only, NULs trimmed at both ends, non-empty.
std::optional<std::string> title_from_net_wm_name(std::string_view bytes);
// WM_NAME: invalid UTF-8 replaced, NULs trimmed at both ends, non-empty.
std::optional<std::string> title_from_wm_name(std::string_view bytes);

}  // namespace activity::platform_linux
