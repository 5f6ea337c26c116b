#pragma once
// The account commands against the test workspace server over loopback,
// with real token files in the test's own data directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "state/app_state.hpp"
#include "auth/persisted_state.hpp"
#include "runtime/runtime.hpp"
#include "tests/auth/auth_env.hpp"
#include "tests/runtime/run_on.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/workspace_server.hpp"

namespace auth_testing {


// How often `needle` occurs in `text`.
inline std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// A loopback port that refuses every connection: bound, never listening,
// and held for the fixture's lifetime so that nobody else can take it.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot bind a loopback port");
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

inline const nlohmann::json& kUser = testing_support::kTestUser;
inline const nlohmann::json& kWorkspace = testing_support::kTestWorkspace;

inline state::UserProfile earlier_user() { return {"u-0", "old@example.com", "Old", std::nullopt, std::nullopt}; }
inline state::WorkspaceSummary earlier_workspace() { return {"w-0", "Earlier", "earlier", "member", std::nullopt}; }

class CommandTest : public testing_support::StateTest {
protected:
    // Stores `value` as the signed-in state and writes its token files, as a
    // start-up after an earlier run would find it.
    void set_state(state::AuthState value) {
        run([](state::AppState& state, state::AuthState v) -> asio::awaitable<void> {
            auto auth = co_await state.auth.lock();
            *auth = std::move(v);
            auth::save_persisted(*auth);
        }(state_, std::move(value)));
    }

    state::AuthState current() { return auth(); }

    // A state signed in with tokens the server accepts.
    state::AuthState signed_in(std::optional<std::string> device_id = "dev-0") {
        auto tokens = server_.issue_tokens("ada@example.com").value();
        return {tokens.access_token, tokens.refresh_token, earlier_user(), earlier_workspace(), std::move(device_id)};
    }

    // The token files' contents by name; a missing file is none.
    std::map<std::string, std::optional<std::string>> files() const {
        std::map<std::string, std::optional<std::string>> out;
        for (const char* name : {"access_token", "refresh_token", "profile"}) {
            const auto path = token_file(name);
            out[name] = std::filesystem::exists(path) ? std::optional(read_file(path)) : std::nullopt;
        }
        return out;
    }
};

}  // namespace auth_testing
