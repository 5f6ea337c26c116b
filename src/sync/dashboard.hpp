#pragma once
// The workspace's web dashboard, opened in the desktop's default browser.
#include <string>
#include <string_view>

#include "framework/framework.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace sync_ {

// The base URL without its trailing slashes and without the "api." of the
// first "://api.", then "/app".
std::string dashboard_url(std::string_view api_url);

// Launches the browser without waiting for it; the error is the launch's text.
support::Status<std::string> cmd_open_dashboard(state::AppState& state, const framework::AppHandle& app);

}  // namespace sync_
