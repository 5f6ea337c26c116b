#pragma once
// Trading a refresh token for a new pair: the one renewal request, used on a
// 401 by authed and on its schedule by the token refresh task.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "api/client.hpp"
#include "api/error.hpp"
#include "runtime/async_mutex.hpp"
#include "state/auth_state.hpp"
#include "support/result.hpp"

namespace auth {

struct Renewal {
    std::string access_token;
    // False when the signed-in state no longer held the refresh token that
    // was sent once the answer came (a sign-out, a new sign-in, another
    // renewal): the pair was then dropped, neither stored nor written.
    bool stored = false;
};

// The refresh token held now, copied under the lock.
asio::awaitable<std::optional<std::string>> stored_refresh_token(runtime::AsyncMutex<state::AuthState>& auth);

// Sends `refresh_token` to the server through `client`. On success the new
// pair replaces the old one and the token files are written, with the lock
// held throughout, unless the state moved on meanwhile. A failed renewal
// changes nothing. Call without holding the lock.
asio::awaitable<support::Result<Renewal, api::ApiError>> renew_tokens(api::ApiClient& client,
                                                                      runtime::AsyncMutex<state::AuthState>& auth,
                                                                      std::string refresh_token);

}  // namespace auth
