#pragma once
// The REST client of the workspace server: builds each request's URL from
// the base URL, attaches the bearer token and the JSON body, reads the
// answer's envelope and maps every outcome onto ApiError.
//
// Build one per command call or task pass and drop it at the end; it shares
// nothing with other clients, connections included. Requests with the stored
// tokens, and their renewal on a 401, go through auth::authed.
//
//     api::ApiClient client(state.api_url);
//     auto renewed = co_await client.request<api::RefreshResponse>(api::Method::Post, "/auth/refresh",
//                                                                  std::nullopt, body);
//     if (!renewed) co_return renewed.error().text();
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/envelope.hpp"
#include "api/error.hpp"
#include "api/http.hpp"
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
        if (!response) co_return support::pass_error(response);
        co_return detail::read_answer<T>(*response);
    }

private:
    // Sends and reads the whole answer; only network faults are errors here.
    asio::awaitable<support::Result<HttpResponse, ApiError>> exchange(Method method, std::string path,
                                                                      std::optional<std::string> bearer_token,
                                                                      std::optional<nlohmann::json> body);

    std::string base_url_;
    HttpClient client_;
};

}  // namespace api
