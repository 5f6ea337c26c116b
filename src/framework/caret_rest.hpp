#pragma once

#include <gtk/gtk.h>

namespace framework {

// GTK's own text widgets stop blinking their caret after
// `gtk-cursor-blink-timeout` seconds without input; the web view's caret
// blinks for ever, and where the page is composited in software every
// blink repaints it. This gives the view the same rest: once the timeout
// passes without a key or button press on the view, the caret is held
// shown and steady (through the toolkit settings that the web view follows,
// the page's caret restarted to take them up), and the next press lets it
// blink again. A desktop that has blinking off gets the steady caret from
// the start, whatever is pressed. Lives as long as the view; main thread only.
void rest_caret_when_idle(GtkWidget* view);

}  // namespace framework
