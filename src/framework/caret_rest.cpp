#include "framework/caret_rest.hpp"

namespace framework {
namespace {

class CaretRest {
public:
    explicit CaretRest(GtkSettings* settings) : settings_(settings) {}
    ~CaretRest() { stop_timer(); }
    CaretRest(const CaretRest&) = delete;
    CaretRest& operator=(const CaretRest&) = delete;

    void input() {
        if (resting_) {
            resting_ = false;
            g_object_set(settings_, "gtk-cursor-blink", TRUE, nullptr);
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
        g_object_set(self->settings_, "gtk-cursor-blink", FALSE, nullptr);
        return G_SOURCE_REMOVE;
    }
    void stop_timer() {
        if (timer_ != 0) g_source_remove(timer_);
        timer_ = 0;
    }

    GtkSettings* settings_;
    guint timer_ = 0;
    bool resting_ = false;
};

}  // namespace

void rest_caret_when_idle(GtkWidget* view) {
    GtkSettings* settings = gtk_settings_get_default();
    gboolean blink = FALSE;
    if (settings) g_object_get(settings, "gtk-cursor-blink", &blink, nullptr);
    if (!blink) return;
    auto* rest = new CaretRest(settings);
    g_object_set_data_full(G_OBJECT(view), "caret-rest", rest, &CaretRest::destroy);
    g_signal_connect(view, "key-press-event", G_CALLBACK(&CaretRest::on_input), rest);
    g_signal_connect(view, "button-press-event", G_CALLBACK(&CaretRest::on_input), rest);
    rest->input();
}

}  // namespace framework
