#include "session/companion_extension.hpp"
#include "session/desktop_quit.hpp"
#include "session/gnome_shell_version.hpp"
#include "session/session_info.hpp"
#include "session/wayland_session.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "proc/system_command.hpp"
#include "tests/app/agent_process.hpp"
#include "tests/support/bus_name_owner.hpp"
#include "tests/support/gnome_bus_standin.hpp"
#include "tests/support/standin_tools.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing_support::BusNameOwner;
using testing_support::ScopedEnv;
using testing_support::StandinTools;

const std::vector<std::string> kGetFocusedArgs = {
    "call", "--session", "--dest", "org.gnome.Shell", "--object-path", "/com/pelvane/WindowTracker",
    "--method", "com.pelvane.WindowTracker.GetFocused"};

// The four desktop variables, each set or unset for one case.
struct DesktopEnv {
    const char* session_type;
    const char* wayland_display;
    const char* current_desktop;
    const char* display;
};

class DesktopVariables {
public:
    explicit DesktopVariables(const DesktopEnv& e)
        : type_("XDG_SESSION_TYPE", e.session_type), wayland_("WAYLAND_DISPLAY", e.wayland_display),
          desktop_("XDG_CURRENT_DESKTOP", e.current_desktop), display_("DISPLAY", e.display) {}

private:
    ScopedEnv type_, wayland_, desktop_, display_;
};

TEST(IsWaylandSession, SessionTypeDecidesBeforeTheWaylandDisplay) {
    struct Case {
        DesktopEnv env;
        bool wayland;
    } cases[] = {
        {{"WAYLAND", nullptr, nullptr, nullptr}, true},
        {{"wayland", nullptr, nullptr, nullptr}, true},
        {{"X11", "wayland-0", nullptr, nullptr}, false},
        {{"x11", "wayland-0", nullptr, nullptr}, false},
        {{"tty", "wayland-1", nullptr, nullptr}, true},
        {{"tty", "WAYLAND-1", nullptr, nullptr}, true},
        {{"", "my-socket", nullptr, nullptr}, false},
        {{nullptr, "wayland-0", nullptr, nullptr}, true},
        {{nullptr, nullptr, nullptr, nullptr}, false},
        {{" wayland", nullptr, nullptr, nullptr}, false},
        // Not UTF-8: read as unset, so the Wayland display decides.
        {{"\xffwayland", "wayland-0", nullptr, nullptr}, true},
        {{"x11", "\xffwayland", nullptr, nullptr}, false},
        {{"mir", "\xffwayland", nullptr, nullptr}, false},
    };
    for (const auto& c : cases) {
        DesktopVariables vars(c.env);
        EXPECT_EQ(session::is_wayland_session(), c.wayland)
            << (c.env.session_type ? c.env.session_type : "(unset)") << " / "
            << (c.env.wayland_display ? c.env.wayland_display : "(unset)");
    }
}

// A session bus of the test's own, and stand-ins first on PATH; the
// installed GNOME Shell cannot tell its version until a case says so.
class SessionTest : public ::testing::Test {
protected:
    SessionTest() { tools_.install("gnome-shell", "", 1); }

    testing_support::PrivateBus bus_;
    ScopedEnv bus_address_{"DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str()};
    StandinTools tools_;
};

TEST_F(SessionTest, ReportForEachDesktop) {
    struct Case {
        const char* what;
        DesktopEnv env;
        session::SessionInfo expected;
    } cases[] = {
        {"GNOME on Wayland, listed after another name",
         {"wayland", "wayland-0", "ubuntu:GNOME", ":0"},
         {"linux", "wayland", false, false, true}},
        {"GNOME in lower case", {"wayland", nullptr, "gnome", nullptr}, {"linux", "wayland", false, false, true}},
        {"KDE on Wayland", {"wayland", "wayland-0", "KDE", nullptr}, {"linux", "wayland", false, false, false}},
        {"X11 with a display", {"x11", nullptr, "GNOME", ":0"}, {"linux", "x11", false, false, false}},
        {"empty display", {nullptr, nullptr, "GNOME", ""}, {"linux", "unknown", false, false, false}},
        {"nothing set", {nullptr, nullptr, nullptr, nullptr}, {"linux", "unknown", false, false, false}},
    };
    for (const auto& c : cases) {
        DesktopVariables vars(c.env);
        EXPECT_EQ(session::cmd_session_info(), c.expected) << c.what;
    }
    EXPECT_EQ(session::to_json(cases[0].expected).dump(),
              R"({"os":"linux","session_type":"wayland","needs_x11":false,"extension_active":false,"needs_relogin":true})");
}

TEST_F(SessionTest, GetFocusedIsCalledOnEveryDesktopAndOnlyItsStatusCounts) {
    BusNameOwner shell("org.gnome.Shell");
    ASSERT_TRUE(session::bus_name_has_owner("org.gnome.Shell"));
    ScopedEnv bundled("GIO_EXTRA_MODULES", "/opt/bundle/gio");
    struct Case {
        DesktopEnv env;
        int gdbus_status;
        std::string gdbus_out;
        session::SessionInfo expected;
    } cases[] = {
        {{"wayland", nullptr, "GNOME", nullptr}, 0, "no apostrophes at all", {"linux", "wayland", false, true, false}},
        {{"wayland", nullptr, "GNOME", nullptr}, 1, "('{}',)", {"linux", "wayland", false, false, true}},
        {{"x11", nullptr, "GNOME", ":0"}, 0, "", {"linux", "x11", false, true, false}},
        {{nullptr, nullptr, nullptr, nullptr}, 0, "", {"linux", "unknown", false, true, false}},
        {{nullptr, nullptr, nullptr, nullptr}, 2, "", {"linux", "unknown", false, false, false}},
    };
    for (const auto& c : cases) {
        tools_.install("gdbus", c.gdbus_out, c.gdbus_status);
        tools_.forget_calls("gdbus");
        DesktopVariables vars(c.env);
        EXPECT_EQ(session::cmd_session_info(), c.expected);
        const auto calls = tools_.calls("gdbus");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].argv, kGetFocusedArgs);
        EXPECT_FALSE(calls[0].env_value("GIO_EXTRA_MODULES"));
        EXPECT_TRUE(calls[0].stdin_at_end);
    }
}

TEST_F(SessionTest, NoGdbusOnThePathReadsAsInactive) {
    BusNameOwner shell("org.gnome.Shell");
    ScopedEnv path("PATH", tools_.dir().c_str());
    DesktopVariables vars({"wayland", nullptr, "GNOME", nullptr});
    EXPECT_FALSE(session::extension_active());
    EXPECT_EQ(session::cmd_session_info(), (session::SessionInfo{"linux", "wayland", false, false, true}));
}

// A peer that holds the Shell's name and never answers, called through the
// real gdbus: the report waits for the call's bound, not for D-Bus's 25 s,
// and reads as a failed call.
TEST_F(SessionTest, AShellThatNeverAnswersHoldsTheReportOnlyForItsBound) {
    using namespace std::chrono_literals;
    ScopedEnv path("PATH", "/usr/bin:/bin");
    ASSERT_TRUE(proc::find_program("gdbus")) << "gdbus (libglib2.0-bin) is needed";
    testing_support::TempDir dir;
    testing_support::AgentProcess peer(QUORVEL_SILENT_BUS_PEER, dir.path(), {}, {"org.gnome.Shell"});
    ASSERT_TRUE(testing_support::eventually([&] { return session::bus_name_has_owner("org.gnome.Shell"); }, 30s))
        << peer.stderr_text();
    DesktopVariables vars({"wayland", "wayland-0", "GNOME", nullptr});
    const auto began = std::chrono::steady_clock::now();
    const auto info = session::cmd_session_info();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(info, (session::SessionInfo{"linux", "wayland", false, false, true}));
    EXPECT_LT(took, 15s);
    EXPECT_TRUE(peer.running());
}

// No relogin makes the extension load in a Shell older than 42, so the
// banner is not shown there; the running Shell's own word comes first.
TEST_F(SessionTest, ReloginIsOfferedOnlyWhereAFormOfTheExtensionLoads) {
    using namespace std::chrono_literals;
    struct Case {
        const char* running;    // ShellVersion on the bus; null: no Shell there
        const char* installed;  // what gnome-shell --version prints; null: it fails
        bool needs_relogin;
    } cases[] = {
        {"41.2", nullptr, false},
        {nullptr, "GNOME Shell 3.38.4\n", false},
        {nullptr, "GNOME Shell 40.0\n", false},
        {"42.0", nullptr, true},
        {"43.9", "GNOME Shell 40.1\n", true},
        {"41.0", "GNOME Shell 46.1\n", false},
        {"46.1", nullptr, true},
        {"45.beta", nullptr, true},
        {nullptr, "GNOME Shell 44.2\n", true},
        {nullptr, nullptr, true},
        {"not a version", "GNOME Shell 40.1\n", false},
    };
    testing_support::TempDir dir;
    tools_.install("gdbus", "", 1);
    DesktopVariables vars({"wayland", "wayland-0", "GNOME", nullptr});
    for (const auto& c : cases) {
        testing_support::ShellVersionSources versions(tools_, dir.path(), c.running, c.installed);
        ASSERT_TRUE(versions.ok()) << c.running;
        EXPECT_EQ(session::cmd_session_info().needs_relogin, c.needs_relogin)
            << (c.running ? c.running : "(no Shell)") << " / " << (c.installed ? c.installed : "(no tool)");
    }
}

TEST(GnomeShellVersion, MajorFromWhatTheShellSays) {
    struct Case {
        const char* text;
        std::optional<int> major;
    } cases[] = {
        {"43.9", 43}, {"GNOME Shell 43.9\n", 43}, {"3.38.4", 3}, {"45.beta", 45}, {"50", 50},
        {" 44.1 ", 44}, {"", std::nullopt}, {"GNOME Shell", std::nullopt}, {"v43", std::nullopt},
        {"-43", std::nullopt}, {"99999999999999.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(session::parse_gnome_shell_major(c.text), c.major) << c.text;
}

TEST(ExtensionReplyString, TextBetweenTheFirstAndLastApostrophe) {
    struct Case {
        std::string out;
        std::optional<std::string> string;
    } cases[] = {
        {"('/run/user/1000/shot.png',)\n", "/run/user/1000/shot.png"},
        {"('',)", ""},
        {"('a'b'c',)", "a'b'c"},
        {"(\"it's\",)", std::nullopt},
        {"'", std::nullopt},
        {"", std::nullopt},
        {"('caf\xc3\xa9 \xff',)", "caf\xc3\xa9 \xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(session::extension_reply_string(c.out), c.string) << c.out;
}

TEST_F(SessionTest, NoToolIsStartedWhileNobodyOwnsTheShellsName) {
    tools_.install("gdbus", "('{\"app\":\"x\",\"title\":\"\"}',)");
    DesktopVariables vars({"wayland", nullptr, "GNOME", nullptr});
    EXPECT_FALSE(session::bus_name_has_owner("org.gnome.Shell"));
    EXPECT_FALSE(session::extension_active());
    EXPECT_TRUE(session::cmd_session_info().needs_relogin);
    EXPECT_TRUE(tools_.calls("gdbus").empty());
}

TEST_F(SessionTest, RestartAndReloginStartGnomeSessionQuitAndDoNotWait) {
    tools_.install("gnome-session-quit");
    tools_.hold("gnome-session-quit");
    ScopedEnv bundled("GTK_MODULES", "bundle");
    ASSERT_TRUE(session::cmd_request_relogin());
    ASSERT_TRUE(session::cmd_request_restart());
    tools_.release("gnome-session-quit");
    ASSERT_TRUE(testing_support::eventually([&] { return tools_.calls("gnome-session-quit").size() == 2; },
                                            std::chrono::seconds(20)));
    auto calls = tools_.calls("gnome-session-quit");
    std::vector<std::vector<std::string>> argvs = {calls[0].argv, calls[1].argv};
    std::sort(argvs.begin(), argvs.end());
    EXPECT_EQ(argvs, (std::vector<std::vector<std::string>>{{"--logout"}, {"--reboot"}}));
    EXPECT_FALSE(calls[0].env_value("GTK_MODULES"));
}

// The process ids of this process's children that have ended and whose
// status nobody has collected.
std::vector<int> zombie_children() {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = testing_support::read_text(entry.path() / "stat");
        // pid (comm) state ppid ...: the command name may hold blanks and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (state == 'Z' && ppid == ::getpid()) out.push_back(std::stoi(name));
    }
    return out;
}

// The tool is left to run, yet its end is collected: every log-out request
// would otherwise leave one more zombie until the agent exits.
TEST_F(SessionTest, ALogOutRequestLeavesNoZombieBehind) {
    tools_.install("gnome-session-quit");
    ASSERT_TRUE(session::cmd_request_relogin());
    ASSERT_TRUE(testing_support::eventually([&] { return tools_.calls("gnome-session-quit").size() == 1; },
                                            std::chrono::seconds(20)));
    EXPECT_TRUE(testing_support::eventually([] { return zombie_children().empty(); }, std::chrono::seconds(20)))
        << "zombie children: " << testing::PrintToString(zombie_children());
}

TEST_F(SessionTest, MissingGnomeSessionQuitIsTheCommandsError) {
    ScopedEnv path("PATH", tools_.dir().c_str());
    auto restart = session::cmd_request_restart();
    ASSERT_FALSE(restart);
    EXPECT_EQ(restart.error(), "could not start restart: No such file or directory");
    auto relogin = session::cmd_request_relogin();
    ASSERT_FALSE(relogin);
    EXPECT_EQ(relogin.error(), "could not start logout: No such file or directory");
}

}  // namespace
