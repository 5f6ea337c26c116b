// The web view's caret rests after the toolkit's blink timeout without input,
// as GTK's own text widgets do, and blinks again on the next press.
#include "framework/caret_rest.hpp"
#include "tests/framework/web_view_probe.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

namespace {

using namespace testing_support::web_view;

constexpr gint kDesktopBlinkTime = 400;

// Blinking as the desktop has it: on, at a period a person sees.
bool blinking() {
    gboolean on = FALSE;
    gint time = 0;
    g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &on, "gtk-cursor-blink-time", &time, nullptr);
    return on && time == kDesktopBlinkTime;
}

// Held steady: blinking stays on (with it off WebKit hides the caret or
// renders without end), at a period no session reaches.
bool steady() {
    gboolean on = FALSE;
    gint time = 0;
    g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &on, "gtk-cursor-blink-time", &time, nullptr);
    return on && time == G_MAXINT;
}

bool until_blink(bool blink, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return until([blink] { return blink ? blinking() : steady(); }, limit);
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
        g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-timeout", 1, "gtk-cursor-blink-time",
                     kDesktopBlinkTime, nullptr);
        view_ = gtk_entry_new();
        g_object_ref_sink(view_);
    }
    void TearDown() override {
        if (view_) g_object_unref(view_);
        if (gtk_settings_get_default())
            g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time",
                         kDesktopBlinkTime, nullptr);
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

TEST_F(CaretRest, ADesktopWithBlinkingOffGetsASteadyCaretThatPressesLeaveAlone) {
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
    framework::rest_caret_when_idle(view_);
    EXPECT_TRUE(steady());
    press(view_, GDK_KEY_PRESS);
    EXPECT_TRUE(steady());
}

}  // namespace

namespace {

// A focused field in a real web view. With blinking merely turned off in the
// settings, WebKit leaves the caret hidden or repaints it at every refresh:
// the page itself has to stop repainting, with the field still focused and
// its caret shown.
TEST_F(CaretRest, AFocusedFieldInAWebViewStopsRepaintingAndKeepsItsFocusAndCaret) {
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", TRUE, "gtk-cursor-blink-timeout", 3, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 240, 80);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_html(view,
                              "<body style='margin:0;background:#000'><input id='f' autofocus "
                              "style='font:20px monospace;width:200px;background:#000;color:#fff;border:0;"
                              "outline:0;caret-color:#fff'><script>document.getElementById('f').focus()</script>",
                              "about:blank");
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    gtk_window_present(GTK_WINDOW(window));
    constexpr auto kFieldFocused = "document.hasFocus() && document.activeElement.id === 'f'";
    ASSERT_TRUE(until([&] { return page_says(view, kFieldFocused); })) << "the field never held the focus";

    framework::rest_caret_when_idle(GTK_WIDGET(view));
    const auto before_rest = window_pixels(window);
    EXPECT_TRUE(until([&] { return window_pixels(window) != before_rest || !blinking(); }) && blinking())
        << "the caret did not blink before its rest, so its rest cannot be seen";
    ASSERT_TRUE(until([] { return !blinking(); })) << "no rest came";
    EXPECT_TRUE(until_still(window, std::chrono::milliseconds(2000), std::chrono::seconds(30)))
        << "the page kept repainting its caret after the rest";
    EXPECT_TRUE(page_says(view, kFieldFocused)) << "the field lost the focus";

    // The still picture holds the caret: without the focus it changes.
    const auto resting = window_pixels(window);
    page_says(view, "document.activeElement.blur(), true");
    EXPECT_TRUE(until([&] { return window_pixels(window) != resting; })) << "no caret was shown while resting";
    gtk_widget_destroy(window);
}

}  // namespace
