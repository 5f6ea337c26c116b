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
    for (auto& scoped : desktop.client_env()) env.push_back(std::move(scoped));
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
