/*
 * Picks a focus timestamp: the X server's current time for a realized X11 window, otherwise
 * GDK_CURRENT_TIME.
 */
#include "framework/focus_time.hpp"

#include <gdk/gdkx.h>

namespace framework::detail {

guint32 focus_timestamp(GtkWindow* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) return gdk_x11_get_server_time(gdk_window);
    return GDK_CURRENT_TIME;
}

}  // namespace framework::detail
