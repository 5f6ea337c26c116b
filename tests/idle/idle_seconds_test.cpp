// The idle measurement: the X11 source against an X server of the test's own,
// with real input sent through the XTEST extension (xdotool), and the GNOME
// source first in the chain, from a stand-in idle monitor on a private bus.
#include "idle/platform_linux/gnome_idle.hpp"
#include "idle/platform_linux/idle_seconds.hpp"
#include "idle/platform_linux/x11_idle.hpp"
#include "tests/app/agent_process.hpp"
#include "tests/support/gnome_bus_standin.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using idle::platform_linux::gnome_idle_seconds;
using idle::platform_linux::idle_seconds;
using idle::platform_linux::x11_idle_seconds;
using testing_support::ScopedEnv;

// A session bus without mutter, so that the machine's own desktop, if the
// test runs inside one, never answers.
class IdleSeconds : public ::testing::Test {
protected:
    testing_support::TempDir dir_;
    testing_support::PrivateBus bus_{dir_.path() / "bus"};
    ScopedEnv bus_address_{"DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str()};
    // Nor a compositor of the machine's own.
    ScopedEnv no_compositor_{"WAYLAND_DISPLAY", nullptr};
};

TEST_F(IdleSeconds, GrowsWhileNothingHappensAndFallsToZeroOnInput) {
    testing_support::Xvfb x(640, 480);
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    ScopedEnv display("DISPLAY", x.display().c_str());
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

TEST_F(IdleSeconds, ZeroWhenItCannotTell) {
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
    for (const Case& c : cases) {
        ScopedEnv display("DISPLAY", c.display);
        EXPECT_FALSE(x11_idle_seconds().has_value()) << c.what;
        EXPECT_EQ(idle_seconds(), 0u) << c.what;
        EXPECT_EQ(x11_idle_seconds(), std::nullopt) << c.what;
    }
    for (const char* bus : {"unix:path=/nonexistent/bus", "garbage"}) {
        ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", bus);
        ScopedEnv display("DISPLAY", nullptr);
        EXPECT_EQ(idle_seconds(), 0u) << bus;
        EXPECT_EQ(gnome_idle_seconds(), std::nullopt) << bus;
    }
}

// Mutter's answer wins over the X server's, which sees only X11 clients'
// input on a Wayland desktop; milliseconds become whole seconds.
TEST_F(IdleSeconds, GnomeIdleMonitorAnswersFirst) {
    testing_support::Xvfb x(320, 240);
    ASSERT_FALSE(x.display().empty());
    ScopedEnv display("DISPLAY", x.display().c_str());
    ASSERT_EQ(x.run({"xdotool", "mousemove", "10", "10"}), 0);
    struct Case {
        const char* idle_ms;
        std::uint64_t seconds;
    } cases[] = {{"5432999", 5432}, {"999", 0}, {"900000", 900}, {"4294967296000", 4294967296}};
    for (const auto& c : cases) {
        const auto monitor = testing_support::start_gnome_bus_standin(dir_.path(), {"--idle-ms", c.idle_ms});
        ASSERT_TRUE(monitor) << c.idle_ms;
        EXPECT_EQ(gnome_idle_seconds(), c.seconds) << c.idle_ms;
        EXPECT_EQ(idle_seconds(), c.seconds) << c.idle_ms;
    }
}

// A name's owner that never answers is a source that does not answer: the
// X server's figure comes next, soon.
TEST_F(IdleSeconds, SilentIdleMonitorFallsThroughToX11) {
    testing_support::Xvfb x(320, 240);
    ASSERT_FALSE(x.display().empty());
    ScopedEnv display("DISPLAY", x.display().c_str());
    testing_support::AgentProcess peer(QUORVEL_SILENT_BUS_PEER, dir_.path(), {}, {"org.gnome.Mutter.IdleMonitor"});
    ASSERT_TRUE(testing_support::eventually([&] { return peer.stdout_text().find("ready") != std::string::npos; }, 30s));
    ASSERT_EQ(x.run({"xdotool", "mousemove", "10", "10"}), 0);
    std::this_thread::sleep_for(2200ms);
    EXPECT_EQ(gnome_idle_seconds(), std::nullopt);
    EXPECT_GE(idle_seconds(), 2u);
}

}  // namespace
