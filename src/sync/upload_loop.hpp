#pragma once
// The background task that ships what the local store holds for the server:
// a pass every so often, with a wait that grows while passes ship nothing.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "framework/framework.hpp"
#include "state/app_state.hpp"

// The module lives in `sync_`: a namespace `sync` would clash with POSIX's
// sync() from <unistd.h>, which asio brings into every file.
namespace sync_ {

inline constexpr std::chrono::seconds kFirstUploadWait{30};
inline constexpr std::chrono::seconds kLongestUploadWait{300};

// What one pass got the server to accept.
struct PassCounts {
    std::uint64_t sessions = 0;
    std::uint64_t activity = 0;

    bool shipped_any() const { return sessions > 0 || activity > 0; }
};

// The wait before the next pass: back to the first wait after a pass that
// shipped something, else doubled up to the longest wait.
std::chrono::seconds next_upload_wait(std::chrono::seconds wait, const PassCounts& shipped);

// One pass with a client of its own. None when nobody is signed in: then
// nothing is read from the store and nothing is sent.
asio::awaitable<std::optional<PassCounts>> upload_pass(state::AppState& state);

// Never returns. Sleeps before every pass, the first one included, and looks
// the state up through the handle at each pass.
asio::awaitable<void> run_upload_loop(framework::AppHandle app);

namespace detail {

using Sleep = std::function<asio::awaitable<void>(std::chrono::seconds)>;

// The loop with its sleep given; `find_state` is called once per pass.
asio::awaitable<void> upload_loop(std::function<state::AppState&()> find_state, Sleep sleep);

}  // namespace detail

}  // namespace sync_
