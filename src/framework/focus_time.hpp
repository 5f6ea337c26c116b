#pragma once
// Kept apart because the X11 headers define macros (Status, None, ...) that
// clash with our own names.
#include <gtk/gtk.h>

namespace framework::detail {

// A timestamp for gtk_window_present_with_time: window managers refuse focus
// requests that carry no real one.
guint32 focus_timestamp(GtkWindow* window);

}  // namespace framework::detail
