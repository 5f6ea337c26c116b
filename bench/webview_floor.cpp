// The floor for the page's start-up figures: a bare GTK window of the agent's
// size with a WebKitGTK view showing a 1 KB page, and nothing else.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title></head>"
        "<body style=\"background:#020617;color:#fff;font:20px sans-serif\"><h1>Sign in to Pelvane</h1><p>";
    while (html.size() < 1000) html += "Track time and capture activity from your desktop. ";
    html += "</p></body></html>";
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Pelvane");
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 600);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
