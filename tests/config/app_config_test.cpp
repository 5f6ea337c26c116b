/*
 * Checks the application configuration from `run::inner()`: its identity strings, its single
 * window, its tray entry and the page operations it allows. It also checks the two generated icons
 * pixel by pixel and the page files embedded for the window. Every test builds a fresh
 * configuration, so the tests share no state.
 */
#include "config/app_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

namespace {

TEST(AppConfig, DescribesTheOneWindow) {
    const auto c = run::inner();
    EXPECT_EQ(c.identity.product_name, "Pelvane");
    EXPECT_EQ(c.identity.version, "0.1.0");
    EXPECT_EQ(c.identity.identifier, "com.quorvel.desktop");
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Pelvane");
    // `std::tie` against `std::make_tuple` compares width and height in one expectation, so a
    // failure prints both values.
    EXPECT_EQ(std::tie(w.width, w.height), std::make_tuple(420, 600));
    EXPECT_EQ(w.min_width, 380);
    EXPECT_EQ(w.min_height, 520);
    EXPECT_TRUE(w.center && w.resizable && w.decorations && w.visible && w.focus);
    // All four background channels, alpha included, are compared as one tuple.
    EXPECT_EQ(std::make_tuple(w.background.r, w.background.g, w.background.b, w.background.a),
              std::make_tuple(2, 6, 23, 255));
    ASSERT_TRUE(c.tray);
    // The tray entry exists but has no id set.
    EXPECT_FALSE(c.tray->id);
    EXPECT_EQ(c.tray->tooltip, "Pelvane");
    // Only the two event operations are allowed, in this order; any other page operation is
    // refused by the bridge.
    EXPECT_EQ(c.allowed_operations, (std::vector<std::string>{"event.listen", "event.unlisten"}));
}

// Pairs an icon with the side length it must have, so both icons go through the same checks.
struct IconCase {
    framework::RgbaImage image;
    int size;
};

TEST(AppConfig, IconsAreOpaqueClockFacesOfTheirSize) {
    const auto c = run::inner();
    for (const auto& [image, size] : {IconCase{c.window_icon, 32}, IconCase{c.tray->icon, 512}}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(image.width, size);
        ASSERT_EQ(image.height, size);
        // Four bytes per pixel, for example 32 × 32 × 4 = 4096 bytes for the window icon.
        ASSERT_EQ(image.pixels.size(), static_cast<std::size_t>(size) * size * 4);
        // Pixels are row-major: the pixel at (x, y) starts at byte (y × size + x) × 4, and the
        // returned pointer reaches its four channels.
        const auto at = [&](int x, int y) { return &image.pixels[(static_cast<std::size_t>(y) * size + x) * 4]; };
        // Starting at index 3 and stepping by 4 visits every alpha byte; each must be 255 for the
        // icon to be fully opaque.
        for (std::size_t i = 3; i < image.pixels.size(); i += 4) ASSERT_EQ(image.pixels[i], 255) << "pixel " << i / 4;
        // White corners, teal on the ring to the left of the centre.
        const auto* corner = at(0, 0);
        EXPECT_EQ(std::make_tuple(corner[0], corner[1], corner[2]), std::make_tuple(255, 255, 255));
        // Scales a point from a 512-wide drawing to the icon size: for 32 it gives floor(16 − 182
        // × 32 / 512) = floor(4.625) = 4; for 512 it gives 256 − 182 = 74.
        const int ring_x = static_cast<int>(std::floor(size / 2.0 - (198 - 16) * size / 512.0));
        const auto* ring = at(ring_x, size / 2);
        EXPECT_EQ(std::make_tuple(ring[0], ring[1], ring[2]), std::make_tuple(15, 118, 110));
    }
}

TEST(AppConfig, EmbedsThePageWithItsScriptAndStylesheet) {
    const auto c = run::inner();
    // The root path "/" resolves to the HTML page.
    auto index = framework::lookup_page_file(c.page_files, "/");
    ASSERT_TRUE(index);
    // `rfind(type, 0) == 0` is a starts-with test, so a content type with a charset suffix still
    // passes.
    EXPECT_EQ(index->content_type.rfind("text/html", 0), 0u);
    const std::string& html = index->bytes;
    for (const char* piece : {"<html lang=\"en\">", "<meta charset=\"UTF-8\"", "width=device-width, initial-scale=1.0",
                              "<title>Pelvane</title>", "class=\"bg-slate-950 text-slate-100\"", "<div id=\"root\"></div>"})
        EXPECT_NE(html.find(piece), std::string::npos) << piece;

    std::smatch script, style;
    // Group 1 captures the script's `/assets/...js` path so it can be looked up among the embedded
    // files.
    ASSERT_TRUE(std::regex_search(html, script, std::regex(R"re(<script type="module"[^>]*src="(/assets/[^"]+\.js)")re")));
    ASSERT_TRUE(std::regex_search(html, style, std::regex(R"re(<link rel="stylesheet"[^>]*href="(/assets/[^"]+\.css)")re")));
    for (const auto& [path, type] : {std::pair{script[1].str(), "text/javascript"}, std::pair{style[1].str(), "text/css"}}) {
        auto file = framework::lookup_page_file(c.page_files, path);
        ASSERT_TRUE(file) << path;
        EXPECT_EQ(file->content_type.rfind(type, 0), 0u) << path;
        EXPECT_GT(file->bytes.size(), 100u) << path;
        // `count` checks the exact key, so a lookup that fell back to another file would not pass.
        EXPECT_EQ(c.page_files.count(path), 1u) << "served as stored, not by a fall-back";
    }
    // Exactly three files are embedded: the page, its script and its stylesheet.
    EXPECT_EQ(c.page_files.size(), 3u);
}

}  // namespace
