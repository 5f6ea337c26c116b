#pragma once
// Requests made with the stored tokens. The auth module owns the signed-in
// state and its token files, so the request that may renew them is here and
// the REST client below knows nothing of either.
//
//     api::ApiClient client(state.api_url);
//     auto sync = co_await auth::authed<nlohmann::json>(client, state.auth, api::Method::Get, "/desktop/sync");
//     if (!sync) co_return sync.error().text();
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

#include "api/client.hpp"
#include "api/error.hpp"
#include "auth/token_renewal.hpp"
#include "runtime/async_mutex.hpp"
#include "state/auth_state.hpp"
#include "support/result.hpp"

namespace auth {

namespace detail {

asio::awaitable<std::optional<std::string>> stored_access_token(runtime::AsyncMutex<state::AuthState>& auth);

}  // namespace detail

// A request with the stored access token; on a 401 the tokens are renewed
// once through the same client and the request is sent again with the new
// access token. No lock is held while a request is in flight; the caller
// must not hold the auth lock.
template <class T>
asio::awaitable<support::Result<T, api::ApiError>> authed(api::ApiClient& client,
                                                          runtime::AsyncMutex<state::AuthState>& auth,
                                                          api::Method method, std::string path,
                                                          std::optional<nlohmann::json> body = std::nullopt) {
    std::optional<std::string> token = co_await detail::stored_access_token(auth);
    if (!token) co_return support::err(api::ApiError::NotSignedIn{});
    auto first = co_await client.request<T>(method, path, std::move(token), body);
    if (first || !first.error().template is<api::ApiError::Unauthenticated>()) co_return std::move(first);
    std::optional<std::string> refresh_token = co_await stored_refresh_token(auth);
    if (!refresh_token) co_return support::err(api::ApiError::Unauthenticated{});
    auto renewed = co_await renew_tokens(client, auth, std::move(*refresh_token));
    if (!renewed) co_return support::pass_error(renewed);
    auto again = co_await client.request<T>(method, std::move(path), std::move(renewed->access_token), std::move(body));
    co_return again;
}

}  // namespace auth
