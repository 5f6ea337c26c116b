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
#include "auth/state.hpp"
#include "runtime/runtime.hpp"
#include "tests/runtime/run_on.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/workspace_server.hpp"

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
asio::awaitable<ApiResult<T>> authed_once(std::string base_url, runtime::AsyncMutex<auth::AuthState>& auth,
                                          api::Method method, std::string path,
                                          std::optional<json> body = std::nullopt) {
    api::ApiClient client(std::move(base_url));
    co_return co_await client.authed<T>(auth, method, std::move(path), std::move(body));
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

inline asio::awaitable<void> put_state(runtime::AsyncMutex<auth::AuthState>& auth, auth::AuthState state) {
    auto guard = co_await auth.lock();
    *guard = std::move(state);
    guard->save_persisted();
}

inline asio::awaitable<auth::AuthState> copy_state(runtime::AsyncMutex<auth::AuthState>& auth) {
    auto guard = co_await auth.lock();
    co_return *guard;
}

class ApiTest : public ::testing::Test {
protected:
    std::filesystem::path data_dir() const { return tmp_.path() / "data"; }

    template <class T>
    T run(asio::awaitable<T> task) {
        return runtime_test::run_on(rt_, std::move(task));
    }

    // Stores the state and writes its token files, as a sign-in would.
    void set_state(auth::AuthState state) { run(put_state(auth_, std::move(state))); }
    auth::AuthState state() { return run(copy_state(auth_)); }

    // A token file's content; none when it does not exist.
    std::optional<std::string> token_file(std::string_view name) const {
        const auto path = data_dir() / "Pelvane" / "com.quorvel.desktop" / (std::string(name) + ".txt");
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    template <class T = json>
    ApiResult<T> authed(api::Method method, std::string path, std::optional<json> body = std::nullopt) {
        return run(authed_once<T>(server_.base_url(), auth_, method, std::move(path), std::move(body)));
    }

    template <class T = json>
    ApiResult<T> request(api::Method method, std::string path, std::optional<std::string> bearer = std::nullopt,
                         std::optional<json> body = std::nullopt) {
        return run(request_once<T>(server_.base_url(), method, std::move(path), std::move(bearer), std::move(body)));
    }

    testing_support::TempDir tmp_;
    ScopedEnv home_{"HOME", (tmp_.path() / "home").c_str()};
    ScopedEnv data_{"XDG_DATA_HOME", data_dir().c_str()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (tmp_.path() / "config").c_str()};
    ScopedEnv cache_{"XDG_CACHE_HOME", (tmp_.path() / "cache").c_str()};
    // curl takes proxies from the environment; loopback tests must not use one.
    ScopedEnv http_proxy_{"http_proxy", nullptr};
    ScopedEnv https_proxy_{"https_proxy", nullptr};
    ScopedEnv https_proxy_upper_{"HTTPS_PROXY", nullptr};
    ScopedEnv all_proxy_{"all_proxy", nullptr};
    ScopedEnv all_proxy_upper_{"ALL_PROXY", nullptr};
    WorkspaceServer server_;
    runtime::AsyncMutex<auth::AuthState> auth_;  // outlives the pool's tasks
    runtime::Runtime rt_{2};
};

}  // namespace api_testing
