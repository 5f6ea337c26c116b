#pragma once
// A login to a headless GNOME Shell with the companion extension, as the
// benches that measure inside one need it: this process becomes a client of
// the session (its bus, its folders, a Wayland session), the extension is
// installed and enabled as the agent does it, and the Shell that starts
// then loads it.
#include <memory>
#include <string>
#include <vector>

#include "tests/support/gnome_shell_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace bench {

// Empty once the extension answers; otherwise what went wrong. `env` holds
// the environment of the session for as long as the caller keeps it.
std::string log_in_with_extension(testing_support::GnomeShellSession& desktop, bool xwayland,
                                  std::vector<std::unique_ptr<testing_support::ScopedEnv>>& env);

}  // namespace bench
