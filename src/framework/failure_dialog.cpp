#include "framework/failure_dialog.hpp"

#include <gtk/gtk.h>

#include <cstdlib>

namespace framework {

void show_failure_dialog(const std::string& text) {
    // The toolkit runs on X11 alone; without a display there is nobody to show
    // the window to, and trying would only add lines to standard error.
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return;
    if (!gtk_init_check(nullptr, nullptr)) return;

    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), kFailureDialogTitle);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    (void)gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Let the server see the window go before the process ends.
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace framework
