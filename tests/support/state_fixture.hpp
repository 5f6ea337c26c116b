#pragma once
// The one fixture for tests that drive commands and tasks against the shared
// state: a private HOME and XDG directories, no proxy, no session bus,
// stand-ins for the desktop tools, the loopback workspace server, the
// application state pointing at it, and a worker pool.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "storage/local_store.hpp"
#include "tests/runtime/run_on.hpp"
#include "tests/support/standin_tools.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/workspace_server.hpp"

namespace testing_support {

inline const nlohmann::json kTestUser = {{"id", "u-1"},
                                         {"email", "ada@example.com"},
                                         {"full_name", "Ada Lovelace"},
                                         {"avatar_url", "https://img.example.com/a.png"},
                                         {"timezone", "UTC"}};
inline const nlohmann::json kTestWorkspace = {
    {"id", "w-1"}, {"name", "Analytical"}, {"slug", "analytical"}, {"role", "admin"}, {"plan", "pro"}};
inline constexpr const char* kTestEmail = "ada@example.com";
inline constexpr const char* kTestPassword = "pw";

// HOME and the XDG directories inside a fresh temporary folder, no proxy
// (curl takes proxies from the environment, and loopback tests must not go
// through one) and no session bus: whatever runs the test, it never talks to
// the desktop session around it. A test that needs a bus starts its own.
class PrivateHome {
public:
    std::filesystem::path root() const { return tmp_.path(); }
    std::filesystem::path data() const { return tmp_.path() / "data"; }
    // The token files' folder and files, where the agent keeps them.
    std::filesystem::path token_dir() const { return data() / "Pelvane" / "com.quorvel.desktop"; }
    std::filesystem::path token_file(std::string_view name) const {
        return token_dir() / (std::string(name) + ".txt");
    }
    // The local store's file, where the agent keeps it.
    std::filesystem::path store_path() const { return data() / "Pelvane" / "storage" / "quorvel.db"; }

private:
    TempDir tmp_;
    ScopedEnv home_{"HOME", (tmp_.path() / "home").c_str()};
    ScopedEnv data_{"XDG_DATA_HOME", (tmp_.path() / "data").c_str()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (tmp_.path() / "config").c_str()};
    ScopedEnv cache_{"XDG_CACHE_HOME", (tmp_.path() / "cache").c_str()};
    ScopedEnv state_{"XDG_STATE_HOME", (tmp_.path() / "state").c_str()};
    ScopedEnv http_proxy_{"http_proxy", nullptr};
    ScopedEnv http_proxy_upper_{"HTTP_PROXY", nullptr};
    ScopedEnv https_proxy_{"https_proxy", nullptr};
    ScopedEnv https_proxy_upper_{"HTTPS_PROXY", nullptr};
    ScopedEnv all_proxy_{"all_proxy", nullptr};
    ScopedEnv all_proxy_upper_{"ALL_PROXY", nullptr};
    ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp_.path() / "no-bus").string()).c_str()};
};

class StateTest : public ::testing::Test {
protected:
    StateTest() {
        server_.add_account(kTestEmail, kTestPassword, kTestUser, kTestWorkspace);
        state_.api_url = server_.base_url();
    }

    std::filesystem::path data() const { return home_.data(); }
    std::filesystem::path tmp() const { return home_.root(); }
    std::filesystem::path token_dir() const { return home_.token_dir(); }
    std::filesystem::path token_file(std::string_view name) const { return home_.token_file(name); }

    // Opens the local store at its usual place and shares it with the state.
    storage::LocalStore& open_store() {
        std::filesystem::create_directories(home_.store_path().parent_path());
        state_.store = storage::LocalStore::open(home_.store_path()).value();
        return *state_.store;
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        return runtime_test::run_on(rt_, std::move(task));
    }

    // Replaces the signed-in state in memory only; the token files stay as they are.
    void set_auth(state::AuthState value) {
        run([](state::AppState& s, state::AuthState v) -> asio::awaitable<void> {
            auto auth = co_await s.auth.lock();
            *auth = std::move(v);
        }(state_, std::move(value)));
    }

    state::AuthState auth() {
        return run([](state::AppState& s) -> asio::awaitable<state::AuthState> {
            auto auth = co_await s.auth.lock();
            co_return *auth;
        }(state_));
    }

    state::TimerState timer() {
        return run([](state::AppState& s) -> asio::awaitable<state::TimerState> {
            auto timer = co_await s.timer.lock();
            co_return *timer;
        }(state_));
    }

    // Tokens that the server accepts, with a device id, in memory.
    state::AuthState sign_in(std::optional<std::string> device_id = "dev-1") {
        auto tokens = server_.issue_tokens(kTestEmail).value();
        state::AuthState signed_in;
        signed_in.access_token = tokens.access_token;
        signed_in.refresh_token = tokens.refresh_token;
        signed_in.device_id = std::move(device_id);
        set_auth(signed_in);
        return signed_in;
    }

    PrivateHome home_;
    // Commands and tasks run desktop tools; only stand-ins answer them.
    DesktopStandins tools_;
    WorkspaceServer server_;
    state::AppState state_;
    // Last, so that it goes first: tasks still asleep are destroyed before
    // the state they lock.
    runtime::Runtime rt_{2};
};

}  // namespace testing_support
