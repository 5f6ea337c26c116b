// The X11 back-end against a real X server and window manager, with windows
// of the tests' own that carry exactly the properties of each case.
#include "activity/platform_linux/current.hpp"
#include "activity/platform_linux/x11_properties.hpp"
#include "session/companion_extension.hpp"

#include <gtest/gtest.h>

#include "tests/activity/active_window_print.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/activity/repeated_text.hpp"
#include "tests/activity/x11_desktop.hpp"
#include "tests/support/bus_name_owner.hpp"
#include "tests/support/standin_tools.hpp"

namespace {

using activity::ActiveWindow;
using activity::platform_linux::current;
using activity_test::prop;
using activity_test::repeated;
using testing_support::ScopedEnv;

// Members are built in declaration order, so bus_ exists before bus_address_ reads its address.
// The desktop is built last, after the environment is set, and is destroyed first.
class X11ProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fails the test when openbox did not take WM_S0 and set _NET_SUPPORTING_WM_CHECK within
        // 30 s, or when the probe has no X connection.
        ASSERT_TRUE(desktop_.ready());
        // Any call of a Wayland tool would show in its record.
        tools_.install("hyprctl", R"({"class":"hyprland"})");
        // The hyprctl reply's class "hyprland" is the answer that the tests expect once X11 has
        // nothing to give.
        tools_.install("swaymsg", R"({"focused":true,"app_id":"sway"})");
    }

    testing_support::PrivateBus bus_;
    // Points gdbus and the bus queries at the private bus, never at the session's own bus.
    ScopedEnv bus_address_{"DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str()};
    // The compositors' variables: the tools could be asked, and must not be.
    ScopedEnv hyprland_{"HYPRLAND_INSTANCE_SIGNATURE", "test"};
    ScopedEnv sway_{"SWAYSOCK", "/nonexistent/sway.sock"};
    testing_support::StandinTools tools_;
    activity_test::X11Desktop desktop_;
};

TEST_F(X11ProbeTest, NameAndTitleFromTheFocusedWindowsProperties) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::vector<std::string> props;
        ActiveWindow expected;
    } cases[] = {
        {"instance and class, each ending in NUL",
         {prop("WM_CLASS", "gnome-terminal\0Gnome-terminal\0"s), prop("_NET_WM_NAME", "~/src")},
         {"Gnome-terminal", "~/src", std::nullopt}},
        {"one piece", {prop("WM_CLASS", "solo"), prop("_NET_WM_NAME", "t")}, {"solo", "t", std::nullopt}},
        {"three pieces take the second", {prop("WM_CLASS", "\0a\0\0b\0c"s)}, {"b", std::nullopt, std::nullopt}},
        {"class of NULs alone falls back to the process",
         {prop("WM_CLASS", "\0\0"s), "_NET_WM_PID=child:pelvane-wrk"},
         {"pelvane-wrk", std::nullopt, std::nullopt}},
        {"no WM_CLASS: the process's comm without its line feed",
         {"_NET_WM_PID=child:editor", prop("WM_NAME", "notes.txt")},
         {"editor", "notes.txt", std::nullopt}},
        {"a process that does not exist", {"_NET_WM_PID=999999999"}, {"Unknown", std::nullopt, std::nullopt}},
        {"_NET_WM_NAME not UTF-8: WM_NAME instead",
         {prop("WM_CLASS", "x\0X\0"s), prop("_NET_WM_NAME", "\xff\xfe bad"), prop("WM_NAME", "Fallback")},
         {"X", "Fallback", std::nullopt}},
        {"NULs trimmed at both ends of the title", {prop("_NET_WM_NAME", "\0\0Title\0"s)},
         {"Unknown", "Title", std::nullopt}},
        {"a title of NULs alone falls back to WM_NAME",
         {prop("_NET_WM_NAME", "\0\0"s), prop("WM_NAME", "\0Legacy \xe9\0"s)},
         {"Unknown", "Legacy \xef\xbf\xbd", std::nullopt}},
        {"WM_NAME only", {prop("WM_NAME", "Only WM_NAME")}, {"Unknown", "Only WM_NAME", std::nullopt}},
        {"invalid class bytes are replaced", {prop("WM_CLASS", "i\0Caf\xe9\0"s)},
         {"Caf\xef\xbf\xbd", std::nullopt, std::nullopt}},
        {"no properties at all", {}, {"Unknown", std::nullopt, std::nullopt}},
    };
    // Each case opens one more window, and the earlier ones stay open; the new one has the focus,
    // so current() must follow _NET_ACTIVE_WINDOW rather than take any window.
    for (const auto& c : cases) {
        auto window = desktop_.open(c.props);
        ASSERT_EQ(desktop_.active(), window.id) << c.what;
        // Expected fields are app name, title and bundle id; "Unknown" is the name when neither
        // WM_CLASS nor the process gives one.
        EXPECT_EQ(current(), c.expected) << c.what;
    }
    // A focused X11 window is the final answer: no Wayland tool was asked.
    EXPECT_TRUE(tools_.calls("hyprctl").empty());
    EXPECT_TRUE(tools_.calls("swaymsg").empty());
}

TEST_F(X11ProbeTest, FollowsTheFocusAsTheUserClicksAndRetitles) {
    using namespace std::string_literals;
    auto editor = desktop_.open({prop("WM_CLASS", "e\0Editor\0"s), prop("_NET_WM_NAME", "a.txt")});
    auto browser = desktop_.open({prop("WM_CLASS", "b\0Browser\0"s), prop("_NET_WM_NAME", "News")});
    // The browser was opened last, so it has the focus.
    EXPECT_EQ(current(), (ActiveWindow{"Browser", "News", std::nullopt}));
    ASSERT_TRUE(desktop_.click(editor.id));
    EXPECT_EQ(current(), (ActiveWindow{"Editor", "a.txt", std::nullopt}));
    // A retitle without a focus change must show at once, so each current() reads the properties
    // again.
    desktop_.set_property(editor.id, "_NET_WM_NAME", "UTF8_STRING", "b.txt \xe2\x80\x94 Editor");
    EXPECT_EQ(current(), (ActiveWindow{"Editor", "b.txt \xe2\x80\x94 Editor", std::nullopt}));
    ASSERT_TRUE(desktop_.click(browser.id));
    EXPECT_EQ(current(), (ActiveWindow{"Browser", "News", std::nullopt}));
}

// An X11 display of its own number, on the abstract socket where X clients
// look first: it counts the clients that connect and closes each at once,
// so that they fail as at a dead server.
class CountingDisplay {
public:
    // Tries display numbers upward from 5000 + pid % 1000 until a bind succeeds, closing the
    // socket of each failed try. With pid 12345, the first try is 5345 and the display would be
    // ":5345".
    CountingDisplay() {
        // Far above the numbers that X servers and the other tests take.
        for (int number = 5000 + ::getpid() % 1000; number < 7000 && !listening_; ++number) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd_ < 0) return;
            const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
            // The length counts the leading zero byte and the name, without a terminator, as
            // abstract names require.
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0 && ::listen(fd_, 16) == 0;
            if (listening_) display_ = ":" + std::to_string(number);
        }
        if (!listening_) return;
        // Counts each accepted client and closes it at once, until accept fails.
        thread_ = std::thread([this] {
            for (int client; (client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                ++connections_;
                ::close(client);
            }
        });
    }
    ~CountingDisplay() {
        if (thread_.joinable()) {
            ::shutdown(fd_, SHUT_RDWR);  // ends the accept
            thread_.join();
        }
        if (fd_ >= 0) ::close(fd_);
    }
    CountingDisplay(const CountingDisplay&) = delete;
    CountingDisplay& operator=(const CountingDisplay&) = delete;

    bool listening() const { return listening_; }
    const std::string& display() const { return display_; }
    int connections() const { return connections_; }

private:
    int fd_ = -1;
    bool listening_ = false;
    std::string display_;
    // Atomic because the accept thread writes it while the test thread reads it.
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// GNOME under X11: the extension and the X server could both answer. The
// extension is asked first and its answer stands, from one gdbus run,
// without a word to the X server.
TEST_F(X11ProbeTest, TheExtensionAnswersBeforeTheFocusedX11Window) {
    using namespace std::string_literals;
    auto window = desktop_.open({prop("WM_CLASS", "x\0XTerm\0"s), prop("_NET_WM_NAME", "x11 title")});
    ASSERT_EQ(desktop_.active(), window.id);
    ASSERT_EQ(current(), (ActiveWindow{"XTerm", "x11 title", std::nullopt})) << "without the extension, X11 answers";

    auto shell = std::make_unique<testing_support::BusNameOwner>("org.gnome.Shell");
    tools_.install("gdbus", R"(('{"app":"Files","title":"Home"}',))");
    const ActiveWindow extension{"Files", "Home", std::nullopt};
    EXPECT_EQ(current(), extension);
    EXPECT_EQ(tools_.calls("gdbus").size(), 1u);

    CountingDisplay display;
    ASSERT_TRUE(display.listening());
    // From here, any X connection attempt lands on the counting display and is counted.
    ScopedEnv on_counting("DISPLAY", display.display().c_str());
    // A client's connection is counted before the probe can see it fail, so
    // the count is settled when the probe returns.
    EXPECT_EQ(current(), extension);
    EXPECT_EQ(display.connections(), 0) << "the X server was asked although the extension answered";
    EXPECT_EQ(tools_.calls("gdbus").size(), 2u);
    EXPECT_TRUE(tools_.calls("hyprctl").empty());

    shell.reset();
    // Waits for the bus to report that the name is free again, before the next current() asks.
    ASSERT_TRUE(testing_support::eventually([] { return !session::bus_name_has_owner("org.gnome.Shell"); },
                                            std::chrono::seconds(20)));
    // With no extension, the probe tries X11 (one connection, closed at once) and then falls to
    // hyprctl, because HYPRLAND_INSTANCE_SIGNATURE is set.
    EXPECT_EQ(current(), (ActiveWindow{"hyprland", std::nullopt, std::nullopt}));
    EXPECT_EQ(display.connections(), 1) << "without the extension the probe asks this display";
}

TEST_F(X11ProbeTest, NoFocusedWindowHandsOverToTheWaylandTools) {
    const auto root = desktop_.root();
    struct Case {
        const char* what;
        std::uint32_t active;
    } cases[] = {{"none", 0}, {"the root window", root}};
    for (const auto& c : cases) {
        // Clears the record so that each case counts only its own hyprctl call.
        tools_.forget_calls("hyprctl");
        // The 32-bit value goes as its 4 bytes in host order with format 32; both 0 and the root
        // window must read as no focused window.
        desktop_.set_property(root, "_NET_ACTIVE_WINDOW", "WINDOW",
                              std::string_view(reinterpret_cast<const char*>(&c.active), 4), 32);
        EXPECT_EQ(current(), (ActiveWindow{"hyprland", std::nullopt, std::nullopt})) << c.what;
        EXPECT_EQ(tools_.calls("hyprctl").size(), 1u) << c.what;
    }
    // A value of the wrong type reads as absent too.
    desktop_.set_property(root, "_NET_ACTIVE_WINDOW", "CARDINAL", std::string(4, '\1'), 32);
    EXPECT_EQ(current(), (ActiveWindow{"hyprland", std::nullopt, std::nullopt}));
}

TEST_F(X11ProbeTest, DisplayNamingAMissingScreenOrServerYieldsNothing) {
    // No server on :4711, an empty name, and a malformed one: each must end in exactly one hyprctl
    // call.
    for (const char* display : {":4711", "", "not a display"}) {
        ScopedEnv env("DISPLAY", display);
        tools_.forget_calls("hyprctl");
        EXPECT_EQ(current(), (ActiveWindow{"hyprland", std::nullopt, std::nullopt})) << display;
        EXPECT_EQ(tools_.calls("hyprctl").size(), 1u) << display;
    }
    // The live server with ".9" appended, a screen number that the test expects not to exist.
    const std::string screen_nine = std::string(std::getenv("DISPLAY")) + ".9";
    ScopedEnv env("DISPLAY", screen_nine.c_str());
    EXPECT_EQ(current(), (ActiveWindow{"hyprland", std::nullopt, std::nullopt}));
}

TEST_F(X11ProbeTest, TitlesAndNamesOfMegabytesAreCutToTheBound) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string unit;
    } cases[] = {
        {"ASCII", "a"},
        // Three bytes each, so the read's byte bound falls inside one.
        {"three-byte code points", "\xe2\x82\xac"},
    };
    for (const auto& c : cases) {
        // Built by appends, as a client could, past the size of one request:
        // about 4 MB each.
        auto window = desktop_.open({prop("WM_NAME", "Fallback")});
        // 64 KiB per chunk: 65,536 ASCII bytes, or 21,845 euro signs (65,535 bytes). With 64
        // appends, each property grows to about 4 MB.
        const std::string chunk = repeated(c.unit, (64 << 10) / c.unit.size());
        desktop_.set_property(window.id, "_NET_WM_NAME", "UTF8_STRING", "Start ");
        // Second WM_CLASS piece starts "Class "; the appends extend that piece.
        desktop_.set_property(window.id, "WM_CLASS", "STRING", "instance\0Class "s);
        for (int i = 0; i < 64; ++i) {
            desktop_.set_property(window.id, "_NET_WM_NAME", "UTF8_STRING", chunk, 8, /*append=*/true);
            desktop_.set_property(window.id, "WM_CLASS", "STRING", chunk, 8, /*append=*/true);
        }
        const auto got = current();
        ASSERT_TRUE(got && got->window_title) << c.what;
        // The title's own start, not WM_NAME's, and the bound's 1,024 code points.
        const auto title = "Start " + repeated(c.unit, 1024 - 6);
        // The prefix and the size are compared first, for a short message; the full comparison is
        // wrapped in EXPECT_TRUE so that a failure does not print megabytes.
        EXPECT_EQ(got->window_title->substr(0, 8), title.substr(0, 8)) << c.what;
        EXPECT_EQ(got->window_title->size(), title.size()) << c.what;
        EXPECT_TRUE(*got->window_title == title) << c.what;
        const auto name = "Class " + repeated(c.unit, 1024 - 6);
        EXPECT_EQ(got->app_name.size(), name.size()) << c.what;
        EXPECT_TRUE(got->app_name == name) << c.what;
    }
}

// The helpers called directly: the comm loses its line feed, and a blank or invalid comm gives
// nothing. _NET_WM_NAME keeps inner NULs, trims outer ones and rejects invalid UTF-8, while
// WM_NAME replaces a bad byte with U+FFFD and keeps a lone space.
TEST(X11Properties, ByteRules) {
    using namespace std::string_literals;
    using namespace activity::platform_linux;
    EXPECT_EQ(app_name_from_wm_class(""), std::nullopt);
    EXPECT_EQ(app_name_from_wm_class("\0"s), std::nullopt);
    EXPECT_EQ(app_name_from_wm_class("a\0b"s), "b");
    EXPECT_EQ(app_name_from_comm("firefox-esr\n"), "firefox-esr");
    EXPECT_EQ(app_name_from_comm(" \n"), std::nullopt);
    EXPECT_EQ(app_name_from_comm("bad\xff\n"), std::nullopt);
    EXPECT_EQ(title_from_net_wm_name("\0a\0b\0"s), "a\0b"s);
    EXPECT_EQ(title_from_net_wm_name("\xc3"), std::nullopt);
    EXPECT_EQ(title_from_wm_name("\xc3"), "\xef\xbf\xbd");
    EXPECT_EQ(title_from_wm_name(" "), " ");
}

}  // namespace
