// The X11 idle measurement against an X server of the test's own, with real
// input sent through the XTEST extension (xdotool); no compositor named, so
// that X11 is the one to answer.
#include "idle/platform_linux/idle_seconds.hpp"
#include "idle/platform_linux/x11_idle.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using idle::platform_linux::idle_seconds;
using idle::platform_linux::x11_idle_seconds;
using testing_support::ScopedEnv;

TEST(IdleSeconds, GrowsWhileNothingHappensAndFallsToZeroOnInput) {
    testing_support::Xvfb x(640, 480);
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    ScopedEnv display("DISPLAY", x.display().c_str());
    ScopedEnv no_compositor("WAYLAND_DISPLAY", nullptr);
    ASSERT_EQ(x.run({"xdotool", "mousemove", "10", "10"}), 0);
    std::this_thread::sleep_for(2200ms);
    const auto before = idle_seconds();
    EXPECT_GE(before, 2u);
    EXPECT_LE(before, 4u);
    ASSERT_EQ(x.run({"xdotool", "mousemove", "200", "150"}), 0);
    EXPECT_EQ(idle_seconds(), 0u);
    std::this_thread::sleep_for(1200ms);
    ASSERT_EQ(x.run({"xdotool", "key", "shift"}), 0);
    EXPECT_EQ(idle_seconds(), 0u);
}

TEST(IdleSeconds, ZeroWhenItCannotTell) {
    testing_support::Xvfb x(320, 240);
    ASSERT_FALSE(x.display().empty());
    struct Case {
        const char* what;
        const char* display;  // null: unset
    };
    const std::string missing_screen = x.display() + ".3";
    const Case cases[] = {
        {"no DISPLAY", nullptr},
        {"no server there", ":4711"},
        {"a screen the server lacks", missing_screen.c_str()},
        {"garbage", "not a display"},
    };
    ScopedEnv no_compositor("WAYLAND_DISPLAY", nullptr);
    for (const Case& c : cases) {
        ScopedEnv display("DISPLAY", c.display);
        EXPECT_FALSE(x11_idle_seconds().has_value()) << c.what;
        EXPECT_EQ(idle_seconds(), 0u) << c.what;
    }
}

}  // namespace
