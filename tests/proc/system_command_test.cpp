#include "proc/system_command.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/standin_tools.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing_support::ScopedEnv;
using testing_support::StandinTools;

// The loader, toolkit, module and media variables a child must not inherit,
// written out here rather than taken from the code under test.
const std::vector<std::string_view> kFifteenRemoved = {
    "LD_LIBRARY_PATH", "LD_PRELOAD", "GIO_EXTRA_MODULES", "GIO_MODULE_DIR", "GTK_PATH", "GTK_EXE_PREFIX",
    "GTK_DATA_PREFIX", "GTK_IM_MODULE_FILE", "GTK_MODULES", "GDK_PIXBUF_MODULE_FILE", "GSETTINGS_SCHEMA_DIR",
    "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SYSTEM_PATH_1_0", "GI_TYPELIB_PATH", "PERLLIB"};

TEST(SystemCommand, ChildEnvironmentLacksTheFifteenVariablesAndKeepsTheRest) {
    StandinTools tools;
    tools.install("gsettings");
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (auto name : kFifteenRemoved)
        env.push_back(std::make_unique<ScopedEnv>(std::string(name), "/opt/bundle/lib"));
    // Names that only resemble the removed ones stay.
    ScopedEnv kept("GTK_THEME", "Adwaita");
    ScopedEnv kept_prefix("LD_LIBRARY_PATH_EXTRA", "x");
    ScopedEnv kept_gsettings("GSETTINGS_BACKEND", "keyfile");

    auto run = proc::system_command("gsettings").args({"get", "org.gnome.shell", "enabled-extensions"}).output();
    ASSERT_TRUE(run) << run.error();
    const auto calls = tools.calls("gsettings");
    ASSERT_EQ(calls.size(), 1u);
    for (auto name : kFifteenRemoved) EXPECT_FALSE(calls[0].env_value(std::string(name))) << name;
    EXPECT_EQ(calls[0].env_value("GTK_THEME"), "Adwaita");
    EXPECT_EQ(calls[0].env_value("LD_LIBRARY_PATH_EXTRA"), "x");
    EXPECT_EQ(calls[0].env_value("GSETTINGS_BACKEND"), "keyfile");
    EXPECT_EQ(calls[0].env_value("PATH"), std::getenv("PATH"));
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"get", "org.gnome.shell", "enabled-extensions"}));
}

TEST(SystemCommand, RemovedVariablesAreTheFifteenInTheirOrder) {
    EXPECT_EQ(std::vector<std::string_view>(proc::kRemovedEnvironment.begin(), proc::kRemovedEnvironment.end()),
              kFifteenRemoved);
}

TEST(SystemCommand, ArgumentsReachTheToolVerbatimWithoutAShell) {
    StandinTools tools;
    tools.install("swaymsg");
    const std::vector<std::string> args = {"-t", "two words", "'quoted'", "$(touch pwned)", "a;b|c", "", "*"};
    auto command = proc::system_command("swaymsg");
    for (const auto& a : args) command.arg(a);
    ASSERT_TRUE(command.output());
    const auto calls = tools.calls("swaymsg");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, args);
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// For as long as it lives, this process's standard input is a pipe that
// holds unread bytes and stays open, as a terminal or a parent's pipe would:
// a child that inherited it would find input there rather than its end.
class LiveStdin {
public:
    LiveStdin() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        read_ = fds[0];
        write_ = fds[1];
        const std::string_view waiting = "typed by someone\n";
        (void)!::write(write_, waiting.data(), waiting.size());
        saved_ = ::dup(STDIN_FILENO);
        ok_ = saved_ >= 0 && ::dup2(read_, STDIN_FILENO) == STDIN_FILENO;
    }
    ~LiveStdin() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDIN_FILENO);
            ::close(saved_);
        }
        if (read_ >= 0) ::close(read_);
        if (write_ >= 0) ::close(write_);
    }
    bool ok() const { return ok_; }

private:
    int read_ = -1, write_ = -1, saved_ = -1;
    bool ok_ = false;
};

TEST(SystemCommand, RunToCompletionCapturesBothStreamsAndTheStatusWithStdinFromTheNullDevice) {
    StandinTools tools;
    tools.install("hyprctl", "{\"class\":\"x\"}", 3, "warning\n");
    const LiveStdin live;
    ASSERT_TRUE(live.ok());
    auto run = proc::system_command("hyprctl").args({"activewindow", "-j"}).output();
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 3);
    EXPECT_FALSE(run->success());
    EXPECT_EQ(run->stdout_bytes, "{\"class\":\"x\"}");
    EXPECT_EQ(run->stderr_bytes, "warning\n");
    EXPECT_TRUE(tools.calls("hyprctl").at(0).stdin_at_end);
}

TEST(SystemCommand, AToolStillRunningAtItsTimeLimitIsKilled) {
    testing_support::TempDir dir;
    const auto pid_file = dir.path() / "pid";
    const auto script = "echo $$ > '" + pid_file.string() + ".part' && mv '" + pid_file.string() + ".part' '" +
                        pid_file.string() + "' && exec sleep 600";
    auto running = std::async(std::launch::async, [&] {
        return proc::system_command("sh").args({"-c", script}).time_limit(std::chrono::milliseconds(1500)).output();
    });
    // Generous for a loaded machine; a runner that waits for the tool to end
    // waits the full ten minutes.
    const bool returned = running.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // On a slow start the tool may be killed before it wrote its id.
    std::optional<pid_t> pid;
    if (std::ifstream in(pid_file); in) {
        pid_t read = 0;
        if (in >> read) pid = read;
    }
    if (!returned) {
        if (pid) ::kill(*pid, SIGKILL);
        running.wait();
        FAIL() << "output() still waited a minute after the time limit";
    }
    auto run = running.get();
    ASSERT_TRUE(run) << run.error();
    EXPECT_FALSE(run->exit_code);
    EXPECT_FALSE(run->success());
    if (pid) {
        // Killed and reaped: no such process is left, not even a zombie.
        errno = 0;
        EXPECT_EQ(::kill(*pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST(SystemCommand, LargeOutputOnBothStreamsDoesNotDeadlock) {
    StandinTools tools;
    // Far beyond a pipe's buffer on each stream: a reader that drains one
    // stream to its end before the other would wait forever.
    const std::string out(3 << 20, 'o');
    const std::string err(3 << 20, 'e');
    tools.install("swaymsg", out, 0, err);
    auto run = proc::system_command("swaymsg").output();
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->success());
    EXPECT_EQ(run->stdout_bytes.size(), out.size());
    EXPECT_EQ(run->stderr_bytes, err);
}

TEST(SystemCommand, ASignalEndingTheToolGivesNoExitCode) {
    auto run = proc::system_command("sh").args({"-c", "kill -TERM $$"}).output();
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->exit_code);
    EXPECT_FALSE(run->success());
}

TEST(SystemCommand, ToolsThatCannotStartGiveTheSystemsText) {
    testing_support::TempDir dir;
    const auto not_executable = dir.path() / "gdbus";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    ScopedEnv path("PATH", dir.path().c_str());

    struct Case {
        std::string program;
        std::string text;
    } cases[] = {
        {"gnome-session-quit", "No such file or directory"},
        {"gdbus", "Permission denied"},
        {(dir.path() / "absent").string(), "No such file or directory"},
    };
    for (const auto& c : cases) {
        auto run = proc::system_command(c.program).output();
        ASSERT_FALSE(run) << c.program;
        EXPECT_EQ(run.error(), c.text) << c.program;
        auto started = proc::system_command(c.program).spawn();
        ASSERT_FALSE(started) << c.program;
        EXPECT_EQ(started.error(), c.text) << c.program;
        EXPECT_FALSE(proc::find_program(c.program)) << c.program;
    }
}

TEST(SystemCommand, SpawnStartsTheToolAndDoesNotWaitForIt) {
    StandinTools tools;
    tools.install("gnome-session-quit");
    tools.hold("gnome-session-quit");
    ScopedEnv removed("LD_PRELOAD", "libbundle.so");
    // The stand-in only ends once released, which happens after spawn has
    // returned: a spawn that waited would never come back.
    ASSERT_TRUE(proc::system_command("gnome-session-quit").arg("--logout").spawn());
    tools.release("gnome-session-quit");
    for (int i = 0; i < 500 && tools.calls("gnome-session-quit").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto calls = tools.calls("gnome-session-quit");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, std::vector<std::string>{"--logout"});
    EXPECT_FALSE(calls[0].env_value("LD_PRELOAD"));
}

TEST(SystemCommand, FindProgramFollowsTheSearchPath) {
    StandinTools tools;
    tools.install("gdbus");
    // The stand-ins' folder alone: the machine's own tools (sway's, say) must
    // not answer for names the case expects to be missing.
    ScopedEnv path("PATH", tools.dir().c_str());
    EXPECT_EQ(proc::find_program("gdbus"), (tools.dir() / "gdbus").string());
    EXPECT_FALSE(proc::find_program("no-such-tool-here"));
    EXPECT_FALSE(proc::find_program(""));
    // A folder of that name is no program.
    std::filesystem::create_directory(tools.dir() / "swaymsg");
    EXPECT_FALSE(proc::find_program("swaymsg"));
    EXPECT_EQ(proc::find_program((tools.dir() / "gdbus").string()), (tools.dir() / "gdbus").string());
}

}  // namespace
