/*
 * Builds each application window and lets any thread act on it. create makes a GTK toplevel
 * holding a web view from the shared WebEnvironment, connects delete-event and destroy to the
 * entry through weak-pointer boxes, and starts loading the page. show, unminimize, set_focus and
 * composite_page post work to the main thread with a shared_ptr to the entry, and that work does
 * nothing once the window is gone. A close request runs every registered handler, any of which can
 * keep the window open; destroy clears the widget pointers and then tells the core.
 */
#include "framework/window.hpp"

#include "framework/app_core.hpp"
#include "framework/caret_rest.hpp"
#include "framework/gobject.hpp"
#include "framework/main_thread.hpp"
#include "framework/page_drawing.hpp"
#include "framework/focus_time.hpp"
#include "framework/web_environment.hpp"
#include "support/log.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

namespace framework::detail {
namespace {

using EntryBox = std::weak_ptr<WindowEntry>;

// Boxes hold weak pointers, so signal connections never keep the entry alive.
void free_entry_box(gpointer box, GClosure*) { delete static_cast<EntryBox*>(box); }
std::shared_ptr<WindowEntry> lock_entry(gpointer box) { return static_cast<EntryBox*>(box)->lock(); }

void apply_size(GtkWindow* window, const WindowConfig& config) {
    gtk_window_set_default_size(window, config.width, config.height);
    // Hints are set only when a minimum is given; an unset side counts as zero, so min_width 300
    // alone gives a 300 by 0 minimum.
    if (config.min_width || config.min_height) {
        GdkGeometry geometry{};
        geometry.min_width = config.min_width.value_or(0);
        geometry.min_height = config.min_height.value_or(0);
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(window, config.resizable);
}

void apply_icon(GtkWindow* window, const RgbaImage& icon) {
    if (icon.width <= 0 || icon.height <= 0) return;
    // Four bytes per pixel, RGBA: a 16 by 16 icon needs 1024 bytes.
    auto expected = static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
    if (icon.pixels.size() != expected) {
        LOG_WARN(support::log::kCore, "window icon has {} bytes, expected {}; no icon set", icon.pixels.size(),
                 expected);
        return;
    }
    // A copy: the pixbuf must not depend on how long the caller keeps the pixels.
    GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
    auto pixbuf = GRef<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
    g_bytes_unref(bytes);
    gtk_window_set_icon(window, pixbuf.get());
}

// Painted by the window itself, so nothing white shows before the page's
// first paint.
void apply_background(GtkWindow* window, const Rgba& colour) {
    auto provider = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
    // CSS takes alpha as a fraction, so 128 is written as 0.5020.
    std::string css = fmt::format("window {{ background-color: rgba({}, {}, {}, {:.4f}); }}", colour.r, colour.g,
                                  colour.b, colour.a / 255.0);
    gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                   GTK_STYLE_PROVIDER(provider.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void trace_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) LOG_TRACE(support::log::kCore, "page committed");
    if (event == WEBKIT_LOAD_FINISHED) LOG_TRACE(support::log::kCore, "page loaded");
}

void show_window(GtkWindow* window) { gtk_widget_show(GTK_WIDGET(window)); }
void deiconify_window(GtkWindow* window) { gtk_window_deiconify(window); }
// The timestamp comes from focus_timestamp, so the request is not treated as stale.
void focus_window(GtkWindow* window) { gtk_window_present_with_time(window, focus_timestamp(window)); }

}  // namespace

std::shared_ptr<WindowEntry> WindowEntry::create(const std::shared_ptr<AppCore>& core, WebEnvironment& web,
                                                 const WindowConfig& config, const RgbaImage& icon) {
    // Made shared first, so the signal boxes below can hold weak pointers to it.
    auto entry = std::make_shared<WindowEntry>(config.label);
    entry->core_ = core;

    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, config.title.c_str());
    apply_size(window, config);
    if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_focus_on_map(window, config.focus);
    apply_icon(window, icon);
    apply_background(window, config.background);

    // The view's background matches the window's, so no other colour shows before the first paint.
    WebKitWebView* view = web.new_view(config.background);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    rest_caret_when_idle(GTK_WIDGET(view));
    entry->window_ = window;
    entry->view_ = view;
    // Copied, so composite_page can decide without reaching the WebEnvironment.
    entry->draws_in_software_ = web.draws_in_software();

    // delete-event decides whether a close goes ahead; destroy follows only when it does.
    g_signal_connect_data(window, "delete-event", G_CALLBACK(&WindowEntry::on_delete), new EntryBox(entry),
                          &free_entry_box, GConnectFlags(0));
    g_signal_connect_data(window, "destroy", G_CALLBACK(&WindowEntry::on_destroy), new EntryBox(entry),
                          &free_entry_box, GConnectFlags(0));

    g_signal_connect(view, "load-changed", G_CALLBACK(&trace_load), nullptr);
    // The configured url is mapped into our scheme; navigation elsewhere would be ignored.
    webkit_web_view_load_uri(view, WebEnvironment::page_uri(config.url).c_str());
    LOG_TRACE(support::log::kCore, "window {} created, its page requested", config.label);
    if (config.visible)
        gtk_widget_show_all(GTK_WIDGET(window));
    else
        gtk_widget_show(GTK_WIDGET(view));  // so a later show() brings the page with the window
    return entry;
}

support::Status<std::string> WindowEntry::show() { return request(&show_window); }
support::Status<std::string> WindowEntry::unminimize() { return request(&deiconify_window); }
support::Status<std::string> WindowEntry::set_focus() { return request(&focus_window); }

void WindowEntry::composite_page() {
    // With a render node the page is already composited, so nothing is posted.
    if (!draws_in_software_) return;
    post_to_main([self = shared_from_this()] {
        if (self->view_) framework::composite_page(self->view_);
    });
}

support::Status<std::string> WindowEntry::request(Action action) {
    // The posted task checks window_ again, because the window can be destroyed between this check
    // and the task running.
    if (!alive_) return support::err(fmt::format("window {} is closed", label_));
    post_to_main([self = shared_from_this(), action] {
        if (self->window_) action(self->window_);
    });
    return support::ok();
}

void WindowEntry::on_window_event(std::function<void(const WindowEvent&)> handler) {
    std::lock_guard lock(handlers_mutex_);
    handlers_.push_back(std::move(handler));
}

bool WindowEntry::keep_open_on_close_request() {
    std::vector<std::function<void(const WindowEvent&)>> handlers;
    {
        std::lock_guard lock(handlers_mutex_);
        // Copied under the lock and run without it, so a handler may register another handler
        // without deadlocking.
        handlers = handlers_;
    }
    // Atomic and shared because prevent_close may be called from any thread; a call after the loop
    // has finished sets the flag but is no longer read.
    auto keep = std::make_shared<std::atomic<bool>>(false);
    WindowEvent event{WindowEvent::Kind::CloseRequested, [keep] { keep->store(true); }};
    for (const auto& handler : handlers) handler(event);
    // True makes on_delete return TRUE, which stops GTK from destroying the window.
    return keep->load();
}

void WindowEntry::destroyed() {
    // Cleared before the core is told, so any task that runs later finds null pointers and does
    // nothing.
    alive_ = false;
    window_ = nullptr;
    view_ = nullptr;
    if (auto core = core_.lock()) core->window_destroyed(label_);
}

gboolean WindowEntry::on_delete(GtkWidget*, GdkEvent*, gpointer box) {
    auto self = lock_entry(box);
    // A closing entry that no longer exists lets the close proceed.
    return self && self->keep_open_on_close_request() ? TRUE : FALSE;
}

void WindowEntry::on_destroy(GtkWidget*, gpointer box) {
    if (auto self = lock_entry(box)) self->destroyed();
}

}  // namespace framework::detail
