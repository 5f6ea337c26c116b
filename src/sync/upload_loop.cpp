/*
 * Runs the background upload. After each sleep it looks up the state and checks for an access
 * token. It then drains pending sessions and then pending activity through one client, and the
 * accepted counts set the wait for the next pass. The wait starts at `kFirstUploadWait` and goes
 * back to it after a pass that shipped something or when nobody is signed in. Otherwise it doubles
 * toward `kLongestUploadWait`.
 */
#include "sync/upload_loop.hpp"

#include <utility>

#include "api/client.hpp"
#include "runtime/time.hpp"
#include "support/log.hpp"
#include "sync/drain.hpp"

namespace sync_ {

namespace {

using support::log::kSync;

asio::awaitable<bool> signed_in(state::AppState& state) {
    auto auth = co_await state.auth.lock();
    co_return auth->access_token.has_value();
}

asio::awaitable<void> sleep_seconds(std::chrono::seconds wait) { co_await runtime::sleep_for(wait); }

}  // namespace

std::chrono::seconds next_upload_wait(std::chrono::seconds wait, const PassCounts& shipped) {
    if (shipped.shipped_any()) return kFirstUploadWait;
    // The check comes before doubling so the wait never passes the cap. With 30 and 300 the waits
    // run 30, 60, 120, 240, then 300, because 240 >= 150.
    if (wait >= kLongestUploadWait / 2) return kLongestUploadWait;
    return wait * 2;
}

asio::awaitable<std::optional<PassCounts>> upload_pass(state::AppState& state) {
    const bool has_token = co_await signed_in(state);
    if (!has_token) co_return std::nullopt;
    api::ApiClient client(state.api_url);
    const std::uint64_t sessions = co_await drain_sessions(state, client);
    const std::uint64_t activity = co_await drain_activity(state, client);
    co_return PassCounts{sessions, activity};
}

namespace detail {

asio::awaitable<void> upload_loop(std::function<state::AppState&()> find_state, Sleep sleep) {
    std::chrono::seconds wait = kFirstUploadWait;
    for (;;) {
        co_await sleep(wait);
        state::AppState& state = find_state();
        const std::optional<PassCounts> shipped = co_await upload_pass(state);
        if (!shipped) {
            // Signed out: the wait is reset so the first pass after a sign-in comes soon.
            wait = kFirstUploadWait;
            continue;
        }
        if (shipped->shipped_any()) LOG_DEBUG(kSync, "sync: sessions={} activity={}", shipped->sessions, shipped->activity);
        wait = next_upload_wait(wait, *shipped);
    }
}

}  // namespace detail

asio::awaitable<void> run_upload_loop(framework::AppHandle app) {
    std::function<state::AppState&()> find_state = [app]() -> state::AppState& { return app.state<state::AppState>(); };
    co_await detail::upload_loop(std::move(find_state), sleep_seconds);
}

}  // namespace sync_
