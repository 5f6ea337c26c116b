#pragma once
// Log-out and restart of the desktop session, asked of GNOME's own tool; the
// tool shows its dialogue and the agent does not wait for the answer.
#include "support/result.hpp"

#include <string>

namespace session {

support::Status<std::string> cmd_request_relogin();
support::Status<std::string> cmd_request_restart();

}  // namespace session
