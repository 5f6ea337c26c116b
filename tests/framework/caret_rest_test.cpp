// The web view's caret rests after the toolkit's blink timeout without input,
// as GTK's own text widgets do, and blinks again on the next press.
#include "framework/caret_rest.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>

namespace {

bool blinking() {
    gboolean on = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &on, nullptr);
    return on;
}

// Runs the main loop until `blink` holds or `limit` passes.
bool until_blink(bool blink, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (blinking() != blink && std::chrono::steady_clock::now() < end) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return blinking() == blink;
}

void press(GtkWidget* view, GdkEventType type) {
    GdkEvent* event = gdk_event_new(type);
    gboolean handled = FALSE;
    g_signal_emit_by_name(view, type == GDK_KEY_PRESS ? "key-press-event" : "button-press-event", event, &handled);
    gdk_event_free(event);
}

class CaretRest : public testing::Test {
protected:
    void SetUp() override {
        if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
        g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-timeout", 1, nullptr);
        view_ = gtk_entry_new();
        g_object_ref_sink(view_);
    }
    void TearDown() override {
        if (view_) g_object_unref(view_);
        if (gtk_settings_get_default()) g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", TRUE, nullptr);
    }
    GtkWidget* view_ = nullptr;
};

TEST_F(CaretRest, StopsAfterTheTimeoutWithoutInputAndBlinksAgainOnEachPress) {
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", TRUE, nullptr);
    framework::rest_caret_when_idle(view_);
    EXPECT_TRUE(blinking());
    ASSERT_TRUE(until_blink(false)) << "the caret blinks on without input";
    for (auto type : {GDK_KEY_PRESS, GDK_BUTTON_PRESS}) {
        press(view_, type);
        EXPECT_TRUE(blinking()) << "a press did not bring the blink back";
        EXPECT_TRUE(until_blink(false)) << "no rest after the press";
    }
}

TEST_F(CaretRest, ADesktopWithBlinkingOffKeepsItOff) {
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
    framework::rest_caret_when_idle(view_);
    press(view_, GDK_KEY_PRESS);
    EXPECT_FALSE(blinking());
}

}  // namespace
