/*
 * Exchanges a refresh token for a new token pair and decides whether the answer may still be kept.
 * renew_tokens posts the token to the refresh path without holding the auth lock. On success,
 * store_renewed takes the lock, checks that the state still holds the token that was sent, and
 * only then replaces both tokens and saves them. stored_refresh_token gives callers a copy of the
 * current token to send, so the lock is never held across the request.
 */
#include "auth/token_renewal.hpp"

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/envelope.hpp"
#include "auth/persisted_state.hpp"

namespace auth {
namespace {

constexpr std::string_view kRefreshPath = "/auth/refresh";

// A pair that comes back after the state moved on is dropped: storing it
// would bring back tokens that the user or a newer renewal has replaced.
asio::awaitable<bool> store_renewed(runtime::AsyncMutex<state::AuthState>& auth, const std::string& sent,
                                    const api::RefreshResponse& renewed) {
    auto state = co_await auth.lock();
    // Compared against the token actually sent. For example, "A" is sent, another renewal
    // meanwhile stores "B", and this answer then returns false with nothing changed.
    if (state->refresh_token != sent) co_return false;
    state->access_token = renewed.access_token;
    state->refresh_token = renewed.refresh_token;
    // Saved while the lock is still held, so no other writer can change the state between the
    // memory update and the files.
    save_persisted(*state);
    co_return true;
}

}  // namespace

asio::awaitable<std::optional<std::string>> stored_refresh_token(runtime::AsyncMutex<state::AuthState>& auth) {
    auto state = co_await auth.lock();
    co_return state->refresh_token;
}

asio::awaitable<support::Result<Renewal, api::ApiError>> renew_tokens(api::ApiClient& client,
                                                                      runtime::AsyncMutex<state::AuthState>& auth,
                                                                      std::string refresh_token) {
    nlohmann::json body = {{"refresh_token", refresh_token}};
    auto renewed = co_await client.request<api::RefreshResponse>(api::Method::Post, std::string(kRefreshPath),
                                                                 std::nullopt, std::move(body));
    // A failed request returns before the lock is touched, so neither the state nor the files
    // change.
    if (!renewed) co_return support::pass_error(renewed);
    const bool stored = co_await store_renewed(auth, refresh_token, *renewed);
    // The new access token is returned even when it was not stored; the stored flag tells the
    // caller whether the state took it.
    co_return Renewal{std::move(renewed->access_token), stored};
}

}  // namespace auth
