/*
 * Asks the X server, through its screen-saver extension, how long since the last user input,
 * opening a new connection on each call and truncating the milliseconds it reports to whole
 * seconds.
 */
#include "idle/platform_linux/x11_idle.hpp"

#include "support/xcb_handles.hpp"

#include <xcb/screensaver.h>

namespace idle::platform_linux {

std::optional<std::uint64_t> x11_idle_seconds() {
    int screen_number = 0;
    // A null display name makes xcb use DISPLAY; screen_number receives that display's default
    // screen.
    support::xcb::Connection conn(xcb_connect(nullptr, &screen_number));
    if (!conn || xcb_connection_has_error(conn.get())) return std::nullopt;
    xcb_screen_t* screen = support::xcb::screen_of(conn.get(), screen_number);
    if (!screen) return std::nullopt;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn.get(), &xcb_screensaver_id);
    if (!ext || !ext->present) return std::nullopt;
    xcb_generic_error_t* error = nullptr;
    support::xcb::Reply<xcb_screensaver_query_info_reply_t> info(xcb_screensaver_query_info_reply(
        conn.get(), xcb_screensaver_query_info(conn.get(), screen->root), &error));
    // Takes ownership of any error reply so that it is freed on every return, including the failed
    // one below.
    support::xcb::Reply<xcb_generic_error_t> error_owner(error);
    if (!info) return std::nullopt;
    // Truncates, so 1999 ms gives 1.
    return info->ms_since_user_input / 1000;
}

}  // namespace idle::platform_linux
