#include "framework/caret_rest.hpp"

#include <webkit2/webkit2.h>

namespace framework {
namespace {

// WebKit's caret in a field that must not blink. With blinking turned off
// in the settings, WebKit either leaves the caret hidden (when it was off
// at that moment) or renders a new frame at every display refresh for as
// long as the field holds the focus (when it was on). A blink period longer
// than anyone's session shows the caret steadily at no cost: the caret
// starts shown and its first change lies some twelve days ahead.
constexpr gint kSteadyBlinkTime = G_MAXINT;

// Starts the focused field's caret again, shown (a focused button has no
// caret and is left alone): the field gives its focus
// up and, once the page has drawn two frames without it (the page settles
// its caret once a frame, so a loss and return within one frame would reach
// the caret as none), takes it back with its selection.
constexpr const char* kRestartCaret =
    "const field = document.activeElement;"
    "if (!field || !(field.isContentEditable || field.matches('input, textarea')) || !document.hasFocus())"
    "  return false;"
    "field.blur();"
    "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
    "if (document.activeElement === document.body) field.focus({ preventScroll: true });"
    "return true;";

class CaretRest {
public:
    CaretRest(GtkWidget* view, GtkSettings* settings, bool desktop_blinks)
        : view_(view), settings_(settings), desktop_blinks_(desktop_blinks) {
        g_object_get(settings_, "gtk-cursor-blink-time", &blink_time_, nullptr);
        if (!desktop_blinks_) hold_steady();
    }
    ~CaretRest() { stop_timer(); }
    CaretRest(const CaretRest&) = delete;
    CaretRest& operator=(const CaretRest&) = delete;

    void input() {
        if (!desktop_blinks_) return;
        if (resting_) {
            resting_ = false;
            g_object_set(settings_, "gtk-cursor-blink-time", blink_time_, nullptr);
        }
        stop_timer();
        gint seconds = 0;
        g_object_get(settings_, "gtk-cursor-blink-timeout", &seconds, nullptr);
        if (seconds > 0) timer_ = g_timeout_add_seconds(static_cast<guint>(seconds), &CaretRest::on_timeout, this);
    }

    static gboolean on_input(GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<CaretRest*>(self)->input();
        return FALSE;
    }
    static void destroy(gpointer self) { delete static_cast<CaretRest*>(self); }

private:
    static gboolean on_timeout(gpointer data) {
        auto* self = static_cast<CaretRest*>(data);
        self->timer_ = 0;
        self->resting_ = true;
        g_object_get(self->settings_, "gtk-cursor-blink-time", &self->blink_time_, nullptr);
        self->hold_steady();
        return G_SOURCE_REMOVE;
    }

    void hold_steady() {
        g_object_set(settings_, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", kSteadyBlinkTime, nullptr);
        restart_page_caret();
    }

    // WebKit reads the blink period when a caret starts and at each of its
    // blinks, and a caret caught off at the change would stay hidden.
    void restart_page_caret() {
        if (!WEBKIT_IS_WEB_VIEW(view_) || !gtk_widget_has_focus(view_)) return;
        webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view_), kRestartCaret, -1, nullptr, nullptr,
                                                       nullptr, nullptr, nullptr, nullptr);
    }

    void stop_timer() {
        if (timer_ != 0) g_source_remove(timer_);
        timer_ = 0;
    }

    GtkWidget* view_;
    GtkSettings* settings_;
    const bool desktop_blinks_;
    gint blink_time_ = 1200;
    guint timer_ = 0;
    bool resting_ = false;
};

}  // namespace

void rest_caret_when_idle(GtkWidget* view) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    gboolean blink = FALSE;
    g_object_get(settings, "gtk-cursor-blink", &blink, nullptr);
    auto* rest = new CaretRest(view, settings, blink != FALSE);
    g_object_set_data_full(G_OBJECT(view), "caret-rest", rest, &CaretRest::destroy);
    g_signal_connect(view, "key-press-event", G_CALLBACK(&CaretRest::on_input), rest);
    g_signal_connect(view, "button-press-event", G_CALLBACK(&CaretRest::on_input), rest);
    rest->input();
}

}  // namespace framework
