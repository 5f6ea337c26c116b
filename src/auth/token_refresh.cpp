/*
 * Renews the signed-in tokens in the background for as long as the process runs.
 * run_token_refresh_loop wraps the handle in a lookup for AppState and passes it, with the two
 * waits from the header, to token_refresh_loop. That loop sleeps the first wait and then, forever,
 * runs one pass and sleeps the period. Each pass copies the stored refresh token, skips the pass
 * when there is none, and otherwise hands it to renew_tokens through a client built for that pass.
 * Every outcome is only logged, and a failure waits for the next period.
 */
#include "auth/token_refresh.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/client.hpp"
#include "auth/token_renewal.hpp"
#include "support/log.hpp"

namespace auth {

namespace {

using support::log::kAuth;

// Only the refresh token counts: a state without an access token is renewed too.
asio::awaitable<void> refresh_pass(state::AppState& state) {
    // The token is copied out so that the lock is released before the network request;
    // renew_tokens takes the lock again only to store the answer.
    std::optional<std::string> refresh_token = co_await stored_refresh_token(state.auth);
    if (!refresh_token) co_return;
    // A fresh client per pass reads api_url at the time of the pass.
    api::ApiClient client(state.api_url);
    auto renewed = co_await renew_tokens(client, state.auth, std::move(*refresh_token));
    if (!renewed) {
        LOG_WARN(kAuth, "Proactive token refresh failed (will retry in 23h): {}", renewed.error().text());
        co_return;
    }
    // stored is false when store_renewed found a different refresh token in the state. That is an
    // expected race, not a failure, so it is logged at debug level.
    if (!renewed->stored) {
        LOG_DEBUG(kAuth, "Proactive token refresh answer dropped: the signed-in state changed meanwhile.");
        co_return;
    }
    LOG_INFO(kAuth, "Proactive token refresh succeeded.");
}

}  // namespace

namespace detail {

asio::awaitable<void> token_refresh_loop(std::function<state::AppState&()> find_state,
                                         runtime::Clock::duration first_wait, runtime::Clock::duration period) {
    // Nothing is renewed right at start: the first pass waits the full first wait.
    co_await runtime::sleep_for(first_wait);
    for (;;) {
        // Resolved again at each pass instead of being held across the long sleeps.
        state::AppState& state = find_state();
        co_await refresh_pass(state);
        co_await runtime::sleep_for(period);
    }
}

}  // namespace detail

asio::awaitable<void> run_token_refresh_loop(framework::AppHandle app) {
    std::function<state::AppState&()> find_state = [app]() -> state::AppState& { return app.state<state::AppState>(); };
    co_await detail::token_refresh_loop(std::move(find_state), kFirstTokenRefreshAfter, kTokenRefreshPeriod);
}

}  // namespace auth
