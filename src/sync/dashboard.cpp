/*
 * Derives the dashboard address from the API base URL and hands it to the app's URL opener.
 */
#include "sync/dashboard.hpp"

#include <fmt/format.h>

namespace sync_ {

std::string dashboard_url(std::string_view api_url) {
    while (!api_url.empty() && api_url.back() == '/') api_url.remove_suffix(1);
    std::string url(api_url);
    constexpr std::string_view kApiHost = "://api.";
    // Only the first "://api." loses its "api."; a base without it keeps its host and only gains
    // "/app".
    if (const auto at = url.find(kApiHost); at != std::string::npos) url.replace(at, kApiHost.size(), "://");
    return fmt::format("{}/app", url);
}

support::Status<std::string> cmd_open_dashboard(state::AppState& state, const framework::AppHandle& app) {
    return app.open_url(dashboard_url(state.api_url));
}

}  // namespace sync_
