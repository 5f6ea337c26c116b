#include "auth/account.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "auth/persisted_state.hpp"
#include "auth/device.hpp"
#include "auth/records.hpp"

namespace auth {

namespace {

constexpr std::string_view kLoginPath = "/auth/login";
constexpr std::string_view kLogoutPath = "/auth/logout";
// The server expects this value from every desktop agent, Linux included.
constexpr std::string_view kClientType = "desktop_windows";

// nlohmann::json orders its keys, which gives the ascending body order.
nlohmann::json login_body(std::string fingerprint, std::string email, std::string password) {
    return {{"client_type", kClientType},
            {"device_fingerprint", std::move(fingerprint)},
            {"email", std::move(email)},
            {"password", std::move(password)}};
}

asio::awaitable<state::AuthState> store_sign_in(state::AppState& state, LoginResponse answer) {
    auto auth = co_await state.auth.lock();
    auth->access_token = std::move(answer.access_token);
    auth->refresh_token = std::move(answer.refresh_token);
    auth->user = std::move(answer.user);
    auth->workspace = std::move(answer.workspace);
    auth::save_persisted(*auth);
    co_return *auth;
}

// The server's answer is dropped: the local sign-out happens whatever it says.
asio::awaitable<void> tell_server_signed_out(state::AppState& state, api::ApiClient& client) {
    auto auth = co_await state.auth.lock();
    if (!auth->access_token) co_return;
    auto answer = co_await client.request<nlohmann::json>(api::Method::Post, std::string(kLogoutPath),
                                                         auth->access_token, nlohmann::json::object());
    (void)answer;
}

asio::awaitable<void> forget_sign_in(state::AppState& state) {
    auto auth = co_await state.auth.lock();
    *auth = state::AuthState{};
    auth::save_persisted(*auth);
}

}  // namespace

void json_fields(support::json::Fields& f, LoginResponse& response) {
    f.name("LoginResponse");
    f.required("access_token", response.access_token);
    f.required("refresh_token", response.refresh_token);
    f.required("user", response.user);
    f.optional("workspace", response.workspace);
}

asio::awaitable<support::Result<state::AuthState, api::ApiError>> cmd_login(state::AppState& state, std::string email,
                                                                    std::string password) {
    std::string fingerprint = device::fingerprint_hash();
    api::ApiClient client(state.api_url);
    nlohmann::json body = login_body(std::move(fingerprint), std::move(email), std::move(password));
    auto answer =
        co_await client.request<LoginResponse>(api::Method::Post, std::string(kLoginPath), std::nullopt, std::move(body));
    if (!answer) co_return support::pass_error(answer);
    state::AuthState signed_in = co_await store_sign_in(state, std::move(answer).value());
    co_return signed_in;
}

asio::awaitable<void> cmd_logout(state::AppState& state) {
    api::ApiClient client(state.api_url);
    co_await tell_server_signed_out(state, client);
    co_await forget_sign_in(state);
}

asio::awaitable<state::AuthState> cmd_session(state::AppState& state) {
    auto auth = co_await state.auth.lock();
    co_return *auth;
}

}  // namespace auth
