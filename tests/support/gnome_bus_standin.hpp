#pragma once
// The stand-in for GNOME Shell's and mutter's bus services
// (gnome_bus_standin.js), on the session bus of DBUS_SESSION_BUS_ADDRESS.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/agent_process.hpp"
#include "tests/support/standin_tools.hpp"

#ifndef QUORVEL_GNOME_BUS_STANDIN
#error "QUORVEL_GNOME_BUS_STANDIN must name the stand-in's script"
#endif

namespace testing_support {

// Started with `args` ("--shell-version", "43.9", "--idle-ms", "5000") and
// `env` over the test's own (another session bus), once it owns its names;
// null when it did not come up.
inline std::unique_ptr<AgentProcess> start_gnome_bus_standin(
    const std::filesystem::path& dir, const std::vector<std::string>& args,
    const std::map<std::string, std::optional<std::string>>& env = {}) {
    std::vector<std::string> argv{QUORVEL_GNOME_BUS_STANDIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto standin = std::make_unique<AgentProcess>("/usr/bin/gjs", dir, env, argv);
    const bool ready = eventually([&] { return standin->stdout_text().find("ready") != std::string::npos; },
                                  std::chrono::seconds(30));
    return ready ? std::move(standin) : nullptr;
}

// Where the agent learns which GNOME Shell it has, set for one case: the
// running Shell's ShellVersion on the bus (none: no Shell there) and what the
// installed gnome-shell prints for --version (none: it fails).
class ShellVersionSources {
public:
    ShellVersionSources(StandinTools& tools, const std::filesystem::path& dir, const char* running,
                        const char* installed) {
        if (installed)
            tools.install("gnome-shell", installed);
        else
            tools.install("gnome-shell", "", 1);
        if (running) {
            shell_ = start_gnome_bus_standin(dir, {"--shell-version", running});
            ok_ = shell_ != nullptr;
        }
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = true;
    std::unique_ptr<AgentProcess> shell_;
};

}  // namespace testing_support
