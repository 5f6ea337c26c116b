#include "bench/gnome_extension_login.hpp"

#include "activity/platform_linux/gnome_extension_setup.hpp"
#include "session/companion_extension.hpp"

#include <chrono>
#include <thread>

namespace bench {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;

std::string log_in_with_extension(testing_support::GnomeShellSession& desktop, bool xwayland,
                                  std::vector<std::unique_ptr<ScopedEnv>>& env) {
    if (!desktop.ok()) return desktop.error();
    env.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", desktop.session_bus().c_str()));
    env.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", desktop.data_home().c_str()));
    env.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", desktop.config_home().c_str()));
    env.push_back(std::make_unique<ScopedEnv>("XDG_SESSION_TYPE", "wayland"));
    env.push_back(std::make_unique<ScopedEnv>("XDG_CURRENT_DESKTOP", "GNOME"));
    env.push_back(std::make_unique<ScopedEnv>("DISPLAY", nullptr));
    env.push_back(std::make_unique<ScopedEnv>("GSETTINGS_BACKEND", nullptr));
    env.push_back(std::make_unique<ScopedEnv>("PATH", "/usr/local/bin:/usr/bin:/bin"));
    activity::platform_linux::setup_gnome_extension(QUORVEL_RESOURCE_DIR);
    if (!desktop.start_shell(xwayland)) return desktop.error();
    // The Shell loads extensions once its start-up is done, later than it
    // takes its bus name.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!session::extension_active() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1s);
    if (!session::extension_active()) return "the extension did not load\n" + desktop.shell_log();
    return {};
}

}  // namespace bench
