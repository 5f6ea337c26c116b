#pragma once
// The REST client of the workspace server: builds each request's URL from
// the base URL, attaches the bearer token and the JSON body, reads the
// answer's envelope and maps every outcome onto ApiError.
//
// Build one per command call or task pass and drop it at the end; it shares
// nothing with other clients, connections included.
//
//     api::ApiClient client(state.api_url);
//     auto sync = co_await client.authed<nlohmann::json>(state.auth, api::Method::Get, "/desktop/sync");
//     if (!sync) co_return sync.error().text();
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/envelope.hpp"
#include "api/error.hpp"
#include "api/http.hpp"
#include "state/auth_state.hpp"
#include "runtime/async_mutex.hpp"
#include "support/json_read.hpp"
#include "support/result.hpp"

namespace api {

namespace detail {

bool is_success(std::uint16_t status);
// The error for an answer that is neither 2xx nor 401.
ApiError error_for_status(const HttpResponse& response);

// What one answer means when its data is read as a T.
template <class T>
support::Result<T, ApiError> read_answer(const HttpResponse& response) {
    if (response.status == 401) return support::err(ApiError::Unauthenticated{});
    if (!is_success(response.status)) return support::err(error_for_status(response));
    auto envelope = support::json::read<ApiEnvelope<T>>(response.body);
    if (!envelope) return support::err(ApiError::Json{std::move(envelope).error()});
    if (!envelope->data) return support::err(ApiError::Server{response.status, "missing data field"});
    return std::move(*envelope->data);
}

}  // namespace detail

class ApiClient {
public:
    // Throws HttpInitError (see HttpClient) when no HTTP client can be built.
    explicit ApiClient(std::string base_url);

    // The base URL exactly as given.
    const std::string& base_url() const noexcept { return base_url_; }
    // The base without its trailing slashes, "/v1", then the path unchanged.
    std::string url(std::string_view path) const;
    // For requests outside the envelope rules (the screenshot upload).
    HttpClient& http() noexcept { return client_; }

    // One request, no renewal. T is a record type or nlohmann::json, for
    // which any value but null is a result.
    template <class T>
    asio::awaitable<support::Result<T, ApiError>> request(Method method, std::string path,
                                                          std::optional<std::string> bearer_token = std::nullopt,
                                                          std::optional<nlohmann::json> body = std::nullopt) {
        auto response = co_await exchange(method, std::move(path), std::move(bearer_token), std::move(body));
        if (!response) co_return support::err(std::move(response).error());
        co_return detail::read_answer<T>(*response);
    }

    // A request with the stored access token; on a 401 the tokens are renewed
    // once and the request is sent again with the new token. The caller must
    // not hold the auth lock.
    template <class T>
    asio::awaitable<support::Result<T, ApiError>> authed(runtime::AsyncMutex<state::AuthState>& auth, Method method,
                                                         std::string path,
                                                         std::optional<nlohmann::json> body = std::nullopt) {
        std::optional<std::string> token = co_await stored_access_token(auth);
        if (!token) co_return support::err(ApiError::NotSignedIn{});
        auto first = co_await request<T>(method, path, std::move(token), body);
        if (first || !first.error().template is<ApiError::Unauthenticated>()) co_return std::move(first);
        auto renewed = co_await renew_tokens(auth);
        if (!renewed) co_return support::err(std::move(renewed).error());
        co_return co_await request<T>(method, std::move(path), std::move(*renewed), std::move(body));
    }

private:
    // Sends and reads the whole answer; only network faults are errors here.
    asio::awaitable<support::Result<HttpResponse, ApiError>> exchange(Method method, std::string path,
                                                                      std::optional<std::string> bearer_token,
                                                                      std::optional<nlohmann::json> body);
    static asio::awaitable<std::optional<std::string>> stored_access_token(runtime::AsyncMutex<state::AuthState>& auth);
    // Trades the stored refresh token for a new pair, stores and writes the
    // pair, and yields the new access token.
    asio::awaitable<support::Result<std::string, ApiError>> renew_tokens(runtime::AsyncMutex<state::AuthState>& auth);

    std::string base_url_;
    HttpClient client_;
};

}  // namespace api
