#include "auth/token_refresh.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "auth/persisted_state.hpp"
#include "api/envelope.hpp"
#include "support/log.hpp"

namespace auth {

namespace {

using support::log::kAuth;

constexpr std::string_view kRefreshPath = "/auth/refresh";

asio::awaitable<std::optional<std::string>> stored_refresh_token(state::AppState& state) {
    auto auth = co_await state.auth.lock();
    co_return auth->refresh_token;
}

// A pair that comes back after the state moved on (a sign-out, a new
// sign-in, a renewal on a 401) is dropped: storing it would bring tokens
// back that the user or a newer renewal has replaced.
asio::awaitable<void> store_renewed(state::AppState& state, const std::string& sent, api::RefreshResponse renewed) {
    auto auth = co_await state.auth.lock();
    if (auth->refresh_token != sent) {
        LOG_DEBUG(kAuth, "Proactive token refresh answer dropped: the signed-in state changed meanwhile.");
        co_return;
    }
    auth->access_token = std::move(renewed.access_token);
    auth->refresh_token = std::move(renewed.refresh_token);
    auth::save_persisted(*auth);
    LOG_INFO(kAuth, "Proactive token refresh succeeded.");
}

// Only the refresh token counts: a state without an access token is renewed too.
asio::awaitable<void> refresh_pass(state::AppState& state) {
    std::optional<std::string> refresh_token = co_await stored_refresh_token(state);
    if (!refresh_token) co_return;
    api::ApiClient client(state.api_url);
    nlohmann::json body = {{"refresh_token", *refresh_token}};
    auto renewed = co_await client.request<api::RefreshResponse>(api::Method::Post, std::string(kRefreshPath),
                                                                 std::nullopt, std::move(body));
    if (!renewed) {
        LOG_WARN(kAuth, "Proactive token refresh failed (will retry in 23h): {}", renewed.error().text());
        co_return;
    }
    co_await store_renewed(state, *refresh_token, std::move(renewed).value());
}

}  // namespace

namespace detail {

asio::awaitable<void> token_refresh_loop(std::function<state::AppState&()> find_state,
                                         runtime::Clock::duration first_wait, runtime::Clock::duration period) {
    co_await runtime::sleep_for(first_wait);
    for (;;) {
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
