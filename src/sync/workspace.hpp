#pragma once
// The page's workspace load: projects, tasks and the screenshot policy,
// which is kept in the shared state for the capture loop.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>

#include "api/error.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace sync_ {

// The policy that the workspace data asks for; none when the data is not an
// object or carries no `screenshot_policy` member (the policy stays as it is).
std::optional<state::ScreenshotPolicy> screenshot_policy_from(const nlohmann::ordered_json& data);

// GET /desktop/sync; the data goes back to the page unchanged.
asio::awaitable<support::Result<nlohmann::ordered_json, api::ApiError>> cmd_sync_workspace(state::AppState& state);

}  // namespace sync_
