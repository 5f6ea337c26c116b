#pragma once
// A loopback workspace server, a worker pool and a private data directory
// for driving the REST client over real HTTP.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/client.hpp"
#include "auth/authed.hpp"
#include "auth/persisted_state.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/state_fixture.hpp"

namespace api_testing {

using json = nlohmann::json;
using testing_support::Endpoint;
using testing_support::Failure;
using testing_support::ScopedEnv;
using testing_support::WorkspaceServer;

template <class T>
using ApiResult = support::Result<T, api::ApiError>;

// One request through a client of its own, as every caller does.
template <class T>
asio::awaitable<ApiResult<T>> request_once(std::string base_url, api::Method method, std::string path,
                                           std::optional<std::string> bearer = std::nullopt,
                                           std::optional<json> body = std::nullopt) {
    api::ApiClient client(std::move(base_url));
    co_return co_await client.request<T>(method, std::move(path), std::move(bearer), std::move(body));
}

template <class T>
asio::awaitable<ApiResult<T>> authed_once(std::string base_url, runtime::AsyncMutex<state::AuthState>& auth,
                                          api::Method method, std::string path,
                                          std::optional<json> body = std::nullopt) {
    api::ApiClient client(std::move(base_url));
    co_return co_await auth::authed<T>(client, auth, method, std::move(path), std::move(body));
}

// The error text, or "ok" when there is none: lets a failed assertion show
// what came back.
template <class T>
std::string text_of(const ApiResult<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

// `pattern` with each '*' standing for any run of characters.
inline bool glob_match(std::string_view text, std::string_view pattern) {
    const auto star = pattern.find('*');
    if (star == std::string_view::npos) return text == pattern;
    if (text.substr(0, star) != pattern.substr(0, star)) return false;
    const std::string_view rest = pattern.substr(star + 1);
    for (std::size_t from = star; from <= text.size(); ++from)
        if (glob_match(text.substr(from), rest)) return true;
    return false;
}

inline asio::awaitable<void> put_state(runtime::AsyncMutex<state::AuthState>& auth, state::AuthState state) {
    auto guard = co_await auth.lock();
    *guard = std::move(state);
    auth::save_persisted(*guard);
}

inline asio::awaitable<state::AuthState> copy_state(runtime::AsyncMutex<state::AuthState>& auth) {
    auto guard = co_await auth.lock();
    co_return *guard;
}

// The member the suites sign in as.
inline constexpr const char* kEmail = "ana@example.com";

class ApiTest : public testing_support::StateTest {
protected:
    std::filesystem::path data_dir() const { return data(); }

    // Stores the state and writes its token files, as a sign-in would.
    void set_state(state::AuthState value) { run(put_state(state_.auth, std::move(value))); }
    state::AuthState state() { return auth(); }

    // A token file's content; none when it does not exist.
    std::optional<std::string> token_file(std::string_view name) const {
        const auto path = data_dir() / "Pelvane" / "com.quorvel.desktop" / (std::string(name) + ".txt");
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    template <class T = json>
    ApiResult<T> authed(api::Method method, std::string path, std::optional<json> body = std::nullopt) {
        return run(authed_once<T>(server_.base_url(), state_.auth, method, std::move(path), std::move(body)));
    }

    template <class T = json>
    ApiResult<T> request(api::Method method, std::string path, std::optional<std::string> bearer = std::nullopt,
                         std::optional<json> body = std::nullopt) {
        return run(request_once<T>(server_.base_url(), method, std::move(path), std::move(bearer), std::move(body)));
    }
};

}  // namespace api_testing
