// A view without a GPU draws its page uncomposited and composites when asked
// for the backdrop blur, keeping the page as it was.
#include "framework/page_drawing.hpp"
#include "tests/framework/web_view_probe.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace testing_support::web_view;

TEST(PageDrawing, ARenderNodeIsADriEntryNamedRenderD) {
    struct Case {
        const char* name;
        std::vector<const char*> entries;  // nullptr: no such folder
        bool expected;
    };
    const std::vector<Case> cases = {
        {"no folder", {nullptr}, false},
        {"empty folder", {}, false},
        {"a display card only", {"card0", "by-path"}, false},
        {"a render node", {"card0", "renderD128"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        const auto dri = dir.path() / "dri";
        if (c.entries.empty() || c.entries.front()) std::filesystem::create_directory(dri);
        for (const char* entry : c.entries)
            if (entry) std::ofstream(dri / entry).put('\0');
        EXPECT_EQ(framework::has_render_node(dri), c.expected);
    }
}

// Grey levels along the middle row of the window: sharp black and white
// stripes under a dark layer show two; blurred, they show many.
std::size_t grey_levels(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk) return 0;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    if (!shot) return 0;
    const guchar* row = gdk_pixbuf_read_pixels(shot) + gdk_pixbuf_get_rowstride(shot) * (gdk_pixbuf_get_height(shot) / 2);
    std::set<guchar> levels;
    for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) levels.insert(row[x * gdk_pixbuf_get_n_channels(shot)]);
    g_object_unref(shot);
    return levels.size();
}

TEST(PageDrawing, TheBackdropBlurShowsOnceCompositedAndThePageKeepsItsState) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 120);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    framework::draw_page_uncomposited(view);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // The idle prompt's overlay over sharp stripes.
    webkit_web_view_load_html(view,
                              "<body style='margin:0;background:repeating-linear-gradient(90deg,#fff 0 10px,#000 "
                              "10px 20px)'><div style='position:fixed;inset:0;background:rgba(0,0,0,.8);"
                              "backdrop-filter:blur(4px)'></div><script>window.kept = 1</script>",
                              "about:blank");
    gtk_widget_show_all(window);
    ASSERT_TRUE(until([&] { return page_says(view, "window.kept === 1"); })) << "the page never loaded";
    ASSERT_TRUE(until([&] { return grey_levels(window) == 2; })) << "the stripes never showed sharp";

    framework::composite_page(view);
    // The first composited frame starts the software GL renderer: slow on a busy machine.
    EXPECT_TRUE(until([&] { return grey_levels(window) > 8; }, std::chrono::seconds(90)))
        << "composited, the blur did not show";
    EXPECT_TRUE(page_says(view, "window.kept === 1")) << "the page was loaded anew";
    gtk_widget_destroy(window);
}

}  // namespace
