// The floor for the page's figures: a bare GTK window of the agent's size
// with a WebKitGTK view showing a 1 KB page, and nothing else. Modes add the
// visible work that a state of the agent does, so that each state has a
// floor doing the same:
//   --focused-input   an e-mail field holds the focus (its caret blinks), as on the sign-in view
//   --changing-line   one line of text changes every second, as the running clock does
//   --caret-rest      the agent's caret rest (blinking stops after the toolkit's timeout without input)
#include "framework/caret_rest.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    bool focused_input = false, changing_line = false, caret_rest = false;
    for (int i = 1; i < argc; ++i) {
        focused_input |= std::strcmp(argv[i], "--focused-input") == 0;
        changing_line |= std::strcmp(argv[i], "--changing-line") == 0;
        caret_rest |= std::strcmp(argv[i], "--caret-rest") == 0;
    }
    std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title></head>"
        "<body style=\"background:#020617;color:#fff;font:20px sans-serif\"><h1>Sign in to Pelvane</h1>";
    if (focused_input) html += "<input id=\"mail\" type=\"email\" autofocus>";
    if (changing_line) html += "<div id=\"clock\" style=\"font:36px monospace\">00:00:00</div>";
    html += "<p>";
    while (html.size() < 1000) html += "Track time and capture activity from your desktop. ";
    html += "</p>";
    if (focused_input) html += "<script>document.getElementById('mail').focus()</script>";
    if (changing_line)
        html +=
            "<script>let n=0;setInterval(()=>{n++;document.getElementById('clock').textContent="
            "[n/3600|0,(n/60|0)%60,n%60].map(v=>String(v).padStart(2,'0')).join(':')},1000)</script>";
    html += "</body></html>";
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Pelvane");
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 600);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new();
    // The agent's window and view paint its page's background before the
    // page does. Left light, the floor would count as painted the moment it
    // maps, since the first-paint bench looks for the heading's light pixels.
    const GdkRGBA page_background{2 / 255.0, 6 / 255.0, 23 / 255.0, 1.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &page_background);
    GtkCssProvider* window_css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(window_css, "window { background-color: rgb(2, 6, 23); }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(window_css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(window_css);
    gtk_container_add(GTK_CONTAINER(window), view);
    if (caret_rest) framework::rest_caret_when_idle(view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
