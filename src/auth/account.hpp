#pragma once
// Signing in, signing out and reading the signed-in state: the bodies of the
// page's account commands.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "api/error.hpp"
#include "state/app_state.hpp"
#include "support/json_read.hpp"
#include "support/result.hpp"

namespace auth {

// The data of the server's answer to a sign-in.
struct LoginResponse {
    std::string access_token;
    std::string refresh_token;
    state::UserProfile user;
    std::optional<state::WorkspaceSummary> workspace;
};

void json_fields(support::json::Fields& f, LoginResponse& response);

// The e-mail address and the password go out exactly as given, blanks
// included. Stores the answer's tokens, user and workspace (an answer without one
// drops the earlier workspace), keeps the device id, writes the token files
// and answers the new state. On an error nothing is stored.
asio::awaitable<support::Result<state::AuthState, api::ApiError>> cmd_login(state::AppState& state, std::string email,
                                                                    std::string password);

// Tells the server, when a token is held, and forgets everything, the device
// id included, whatever the server answered. Holds the auth lock until the
// server's answer is in: meanwhile nobody sends the token being revoked.
asio::awaitable<void> cmd_logout(state::AppState& state);

// A copy of the signed-in state.
asio::awaitable<state::AuthState> cmd_session(state::AppState& state);

}  // namespace auth
