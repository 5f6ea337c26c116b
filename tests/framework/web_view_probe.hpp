#pragma once
// Drives a real web view from a test: runs the main loop until a condition
// holds, asks the page, and reads back what the window shows.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

namespace testing_support::web_view {

// Runs the main loop until `done` holds or `limit` passes.
inline bool until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return done();
}

// The page's answer to `script` as a boolean; false when it could not run.
inline bool page_says(WebKitWebView* view, const char* script) {
    struct Answer {
        bool done = false, value = false;
    } answer;
    webkit_web_view_evaluate_javascript(
        view, script, -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Answer*>(data);
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            out->value = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
            if (value) g_object_unref(value);
            out->done = true;
        },
        &answer);
    until([&] { return answer.done; });
    return answer.value;
}

// What the window shows, as read back from the X server.
inline std::string window_pixels(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk) return {};
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    if (!shot) return {};
    std::string bytes(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(shot)), gdk_pixbuf_get_byte_length(shot));
    g_object_unref(shot);
    return bytes;
}

// Whether the window shows the same picture for `span`; gives up at `limit`.
inline bool until_still(GtkWidget* window, std::chrono::milliseconds span, std::chrono::seconds limit) {
    auto last = window_pixels(window);
    auto since = std::chrono::steady_clock::now();
    return until(
        [&] {
            g_usleep(20000);
            auto now = window_pixels(window);
            if (now != last) {
                last = std::move(now);
                since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - since >= span;
        },
        limit);
}

}  // namespace testing_support::web_view
