// The X11 grabber on X servers of the test's own: monitors defined through
// RandR, the root window painted with a known pattern, every pixel checked.
#include "screenshot/capture_all.hpp"
#include "screenshot/x11_grabber.hpp"
#include "support/xcb_handles.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace {

using testing_support::ScopedEnv;
using testing_support::Xvfb;

constexpr int kWidth = 600, kHeight = 200;

std::array<std::uint8_t, 3> pattern(int x, int y) {
    return {std::uint8_t(x * 7 + y), std::uint8_t(y * 3 + (x >> 8)), std::uint8_t(x ^ y)};
}

// Paints the whole root window with the pattern, in the server's depth, and
// yields the colours the server then holds (16-bit keeps fewer bits).
void paint_root(const std::string& display, int depth) {
    int screen_number = 0;
    support::xcb::Connection c(xcb_connect(display.c_str(), &screen_number));
    ASSERT_FALSE(xcb_connection_has_error(c.get()));
    xcb_screen_t* screen = support::xcb::screen_of(c.get(), screen_number);
    const xcb_gcontext_t gc = xcb_generate_id(c.get());
    xcb_create_gc(c.get(), gc, screen->root, 0, nullptr);
    constexpr int kStrip = 40;
    for (int y0 = 0; y0 < kHeight; y0 += kStrip) {
        std::vector<std::uint8_t> data;
        for (int y = y0; y < y0 + kStrip; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const auto [r, g, b] = pattern(x, y);
                if (depth == 16) {
                    const std::uint16_t v = std::uint16_t((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
                    data.insert(data.end(), {std::uint8_t(v & 0xff), std::uint8_t(v >> 8)});
                } else {
                    data.insert(data.end(), {b, g, r, 0});
                }
            }
        }
        xcb_put_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, kWidth, kStrip, 0, std::int16_t(y0), 0,
                      std::uint8_t(depth), std::uint32_t(data.size()), data.data());
    }
    support::xcb::Reply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    ASSERT_TRUE(sync);
}

// A channel of `bits` bits on the 0..255 scale, to the nearest step.
std::uint8_t widen(std::uint8_t value, int bits) {
    const int v = value >> (8 - bits), max = (1 << bits) - 1;
    return std::uint8_t(std::lround(v * 255.0 / max));
}

// What a painted pixel reads back as RGBA: a 16-bit server keeps 5, 6 and 5 bits.
std::array<std::uint8_t, 4> expected(int x, int y, int depth) {
    auto [r, g, b] = pattern(x, y);
    if (depth == 16) return {widen(r, 5), widen(g, 6), widen(b, 5), 255};
    return {r, g, b, 255};
}

struct Mon {
    const char* name;
    int w, h, x, y;
};

void define_monitors(const Xvfb& x, const std::vector<Mon>& monitors) {
    bool first = true;
    for (const Mon& m : monitors) {
        const std::string geometry = std::to_string(m.w) + "/50x" + std::to_string(m.h) + "/50+" + std::to_string(m.x) +
                                     "+" + std::to_string(m.y);
        ASSERT_EQ(x.run({"xrandr", "--setmonitor", m.name, geometry, first ? "screen" : "none"}), 0) << m.name;
        first = false;
    }
}

std::vector<screenshot::Monitor> listed_monitors() {
    auto grabber = screenshot::X11Grabber::connect();
    EXPECT_TRUE(grabber.ok());
    if (!grabber) return {};
    auto list = grabber->monitors();
    EXPECT_TRUE(list.ok());
    return list ? *list : std::vector<screenshot::Monitor>{};
}

void expect_frame_shows(const screenshot::CapturedFrame& f, const screenshot::Monitor& m, int depth) {
    ASSERT_EQ(f.width, m.width);
    ASSERT_EQ(f.height, m.height);
    ASSERT_EQ(f.rgba.size(), std::size_t(m.width) * m.height * 4);
    int wrong = 0;
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x) {
            const auto want = expected(m.x + x, m.y + y, depth);
            const std::uint8_t* got = &f.rgba[(std::size_t(y) * m.width + x) * 4];
            if (!std::equal(want.begin(), want.end(), got) && wrong++ < 3)
                ADD_FAILURE() << m.name << " pixel " << x << "," << y << " differs";
        }
    EXPECT_EQ(wrong, 0) << m.name;
}

struct Layout {
    const char* what;
    int depth;
    std::vector<std::string> server_args;
    bool shm;
};

TEST(X11Capture, EveryMonitorPixelForPixelInTheServersFormat) {
    const Layout layouts[] = {
        {"24-bit over MIT-SHM", 24, {}, true},
        {"24-bit over GetImage", 24, {"-extension", "MIT-SHM"}, false},
        {"16-bit over MIT-SHM", 16, {}, true},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        Xvfb x(kWidth, kHeight, layout.depth, layout.server_args);
        ASSERT_FALSE(x.display().empty());
        ScopedEnv display("DISPLAY", x.display().c_str());
        define_monitors(x, {{"left", 200, 200, 0, 0}, {"middle", 250, 150, 200, 30}, {"right", 150, 200, 450, 0}});
        paint_root(x.display(), layout.depth);
        auto grabber = screenshot::X11Grabber::connect();
        ASSERT_TRUE(grabber.ok());
        EXPECT_EQ(grabber->uses_shm(), layout.shm);

        const auto monitors = listed_monitors();
        ASSERT_EQ(monitors.size(), 3u);
        std::vector<std::string> names;
        for (const auto& m : monitors) names.push_back(m.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"left", "middle", "right"}));

        auto frames = screenshot::capture_all();
        ASSERT_TRUE(frames.ok()) << frames.error();
        ASSERT_EQ(frames->size(), 3u);
        for (std::uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ((*frames)[i].monitor_index, i);
            EXPECT_EQ((*frames)[i].monitor_count, 3u);
            expect_frame_shows((*frames)[i], monitors[i], layout.depth);
        }
    }
}

TEST(X11Capture, AMonitorThatCannotBeGrabbedKeepsItsPlace) {
    Xvfb x(kWidth, kHeight);
    ASSERT_FALSE(x.display().empty());
    ScopedEnv display("DISPLAY", x.display().c_str());
    // "past" reaches beyond the screen's right edge.
    define_monitors(x, {{"one", 200, 200, 0, 0}, {"past", 200, 200, 500, 0}, {"three", 100, 100, 200, 0}});
    paint_root(x.display(), 24);
    const auto monitors = listed_monitors();
    ASSERT_EQ(monitors.size(), 3u);
    std::uint32_t bad = 0;
    while (bad < 3 && monitors[bad].name != "past") ++bad;
    ASSERT_LT(bad, 3u);

    auto frames = screenshot::capture_all();
    ASSERT_TRUE(frames.ok()) << frames.error();
    ASSERT_EQ(frames->size(), 2u);
    std::vector<std::uint32_t> indexes;
    for (const auto& f : *frames) {
        indexes.push_back(f.monitor_index);
        EXPECT_EQ(f.monitor_count, 3u);
        expect_frame_shows(f, monitors[f.monitor_index], 24);
    }
    EXPECT_EQ(std::count(indexes.begin(), indexes.end(), bad), 0);
    EXPECT_NE(testing_support::captured_log().find("monitor " + std::to_string(bad) + " capture failed: X11 error 8 (BadMatch)"),
              std::string::npos);
}

TEST(X11Capture, WhenEveryMonitorFailsOrNoneIsListed) {
    {
        Xvfb x(kWidth, kHeight);
        ASSERT_FALSE(x.display().empty());
        ScopedEnv display("DISPLAY", x.display().c_str());
        define_monitors(x, {{"out-a", 200, 200, 500, 0}, {"out-b", 100, 300, 0, 100}});
        auto frames = screenshot::capture_all();
        ASSERT_FALSE(frames.ok());
        EXPECT_EQ(frames.error(), "all monitor captures failed");
        const auto log = testing_support::captured_log();
        EXPECT_NE(log.find("monitor 0 capture failed: "), std::string::npos);
        EXPECT_NE(log.find("monitor 1 capture failed: "), std::string::npos);
    }
    {
        Xvfb x(kWidth, kHeight);
        ASSERT_FALSE(x.display().empty());
        ScopedEnv display("DISPLAY", x.display().c_str());
        x.run({"xrandr", "--output", "screen", "--off"});
        ASSERT_TRUE(listed_monitors().empty()) << "the server still lists a monitor";
        auto frames = screenshot::capture_all();
        ASSERT_FALSE(frames.ok());
        EXPECT_EQ(frames.error(),
                  "no monitors detected (likely a permission issue on macOS \u2014 grant Screen Recording access)");
    }
    {
        ScopedEnv display("DISPLAY", nullptr);
        auto frames = screenshot::capture_all();
        ASSERT_FALSE(frames.ok());
        EXPECT_EQ(frames.error().rfind("listing monitors failed: ", 0), 0u) << frames.error();
    }
}

}  // namespace
