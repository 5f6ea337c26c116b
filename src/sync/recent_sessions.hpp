#pragma once
// One user's time sessions between two dates, for the page's month view.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "api/error.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace sync_ {

// "/time-sessions?user_id=…&from=…&to=…&per_page=200" with each value
// percent-encoded, so that no value can add or change a query member.
std::string recent_sessions_path(std::string_view user_id, std::string_view from, std::string_view to);

// The server's session list, unchanged.
asio::awaitable<support::Result<nlohmann::ordered_json, api::ApiError>> cmd_recent_sessions(state::AppState& state,
                                                                                            std::string user_id,
                                                                                            std::string from,
                                                                                            std::string to);

}  // namespace sync_
