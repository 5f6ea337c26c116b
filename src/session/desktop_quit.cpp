#include "session/desktop_quit.hpp"

#include "proc/system_command.hpp"

#include <fmt/format.h>

namespace session {
namespace {

support::Status<std::string> start_session_quit(const char* option, const char* what) {
    auto started = proc::system_command("gnome-session-quit").arg(option).spawn();
    if (!started) return support::err(fmt::format("could not start {}: {}", what, started.error()));
    return support::ok();
}

}  // namespace

support::Status<std::string> cmd_request_relogin() { return start_session_quit("--logout", "logout"); }

support::Status<std::string> cmd_request_restart() { return start_session_quit("--reboot", "restart"); }

}  // namespace session
