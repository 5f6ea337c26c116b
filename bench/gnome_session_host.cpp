// A real headless GNOME Shell 43 with Xwayland and the companion extension
// loaded, for idle_cpu_bench --desktop gnome to run the agent and its floor
// in. Once the extension answers, and Escape has been pressed for the
// overview the Shell opens with, it prints what a client of the session
// needs, one line each, then "ready":
//   env NAME=VALUE    user UID GID    shell PID
// then reads commands, one a line: "escape" presses Escape through mutter's
// remote-desktop interface (the overview takes it). The session ends with
// the standard input.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/gnome_extension_login.hpp"
#include "tests/support/gnome_shell_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::GnomeShellSession;
using testing_support::ScopedEnv;

constexpr unsigned kKeyEscape = 1;

}  // namespace

int main() {
    if (!GnomeShellSession::shell_installed()) {
        std::fprintf(stderr, "gnome-shell is not installed\n");
        return 1;
    }
    GnomeShellSession desktop;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    if (const auto failed = bench::log_in_with_extension(desktop, true, env); !failed.empty()) {
        std::fprintf(stderr, "%s\n", failed.c_str());
        return 1;
    }
    // The Shell opens its overview at the login; its fade-in may swallow
    // the first key.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(1s);
        desktop.press_key(kKeyEscape);
    }
    const auto home = desktop.data_home().parent_path().parent_path();
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"PATH", "/usr/local/bin:/usr/bin:/bin"},
             {"LANG", "C.UTF-8"},
             {"DBUS_SESSION_BUS_ADDRESS", desktop.session_bus()},
             {"XDG_RUNTIME_DIR", desktop.runtime_dir().string()},
             {"WAYLAND_DISPLAY", "wayland-0"},
             {"DISPLAY", desktop.x11_display()},
             {"XAUTHORITY", desktop.x11_authority().string()},
             {"XDG_SESSION_TYPE", "wayland"},
             {"XDG_CURRENT_DESKTOP", "GNOME"},
             {"XDG_SESSION_DESKTOP", "gnome"},
             {"HOME", home.string()},
             {"XDG_CONFIG_HOME", desktop.config_home().string()},
             {"XDG_DATA_HOME", desktop.data_home().string()},
             {"TMPDIR", desktop.tmp_dir().string()},
         }) {
        std::cout << "env " << name << '=' << value << '\n';
    }
    std::cout << "user " << desktop.user_id().value_or(getuid()) << ' ' << desktop.group_id().value_or(getgid())
              << '\n';
    std::cout << "shell " << desktop.shell_pid() << '\n';
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "escape") std::cout << (desktop.press_key(kKeyEscape) ? "done" : "failed") << std::endl;
    }
    return 0;
}
