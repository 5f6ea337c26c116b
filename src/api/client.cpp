#include "api/client.hpp"

#include <fmt/format.h>

namespace api {
namespace detail {

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

ApiError error_for_status(const HttpResponse& response) {
    auto envelope = support::json::read<ApiEnvelope<nlohmann::json>>(response.body);
    if (envelope && envelope->error && envelope->error->message)
        return ApiError::Server{response.status, std::move(*envelope->error->message)};
    return ApiError::Server{response.status, status_text(response.status)};
}

}  // namespace detail

ApiClient::ApiClient(std::string base_url) : base_url_(std::move(base_url)) {}

std::string ApiClient::url(std::string_view path) const {
    std::string_view base = base_url_;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return fmt::format("{}/v1{}", base, path);
}

asio::awaitable<support::Result<HttpResponse, ApiError>> ApiClient::exchange(Method method, std::string path,
                                                                             std::optional<std::string> bearer_token,
                                                                             std::optional<nlohmann::json> body) {
    HttpRequest request{method, url(path), std::move(bearer_token), std::nullopt};
    if (body) {
        auto text = support::json::to_compact(*body);
        if (!text) co_return support::err(ApiError::Network{"cannot write the request body: " + text.error().text()});
        request.body = HttpBody{"application/json", std::move(*text)};
    }
    auto response = co_await client_.send(std::move(request));
    if (!response) co_return support::err(ApiError::Network{std::move(response).error().description});
    co_return std::move(*response);
}

}  // namespace api
