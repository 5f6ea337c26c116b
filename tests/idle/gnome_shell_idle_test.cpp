// The idle measurement on a real GNOME Shell on Wayland, where the X server's
// screen-saver extension is of no help: mutter's idle monitor grows while
// nothing is typed and falls to 0 after a key sent through mutter itself.
#include "idle/platform_linux/gnome_idle.hpp"
#include "idle/platform_linux/idle_seconds.hpp"
#include "tests/app/agent_process.hpp"
#include "tests/support/gnome_shell_session.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace std::chrono_literals;
using idle::platform_linux::gnome_idle_seconds;
using idle::platform_linux::idle_seconds;
using testing_support::eventually;
using testing_support::GnomeShellSession;
using testing_support::ScopedEnv;

constexpr unsigned kKeyShift = 42;  // evdev code of the left Shift key

TEST(GnomeShellIdle, GrowsWithoutInputAndFallsToZeroAfterAKey) {
    if (!GnomeShellSession::shell_installed())
        GTEST_SKIP() << "gnome-shell is not installed: no real GNOME Shell to measure idle time on";
    GnomeShellSession desktop;
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    ASSERT_TRUE(desktop.start_shell()) << desktop.error();
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", desktop.session_bus().c_str());
    // As on a Wayland desktop whose Xwayland cannot tell.
    ScopedEnv display("DISPLAY", nullptr);

    // The Shell resets the figure itself while it sets up its monitor, so
    // what counts is that it grows to a few seconds with no key pressed.
    ASSERT_TRUE(eventually([] { return idle_seconds() >= 3; }, 120s)) << desktop.shell_log();
    const auto grown = idle_seconds();
    EXPECT_TRUE(eventually([&] { return idle_seconds() > grown; }, 30s));
    // Mutter itself answers: nothing else here could. A Shell kept busy by a
    // loaded machine may miss the call's one-second limit now and then.
    EXPECT_TRUE(eventually([&] { return gnome_idle_seconds() >= grown; }, 30s));

    // A key resets it; a reading right after the key sees 0. A key per try,
    // so that a test held up for a second still sees one.
    EXPECT_TRUE(eventually([&] { return desktop.press_key(kKeyShift) && gnome_idle_seconds() == 0u; }, 30s))
        << gnome_idle_seconds().value_or(999);
    EXPECT_TRUE(eventually([&] { return desktop.press_key(kKeyShift) && idle_seconds() == 0u; }, 30s));
}

}  // namespace
