#include "timer/keep_alive.hpp"

#include "support/log.hpp"
#include "timer/lost_sessions.hpp"

#include <asio/this_coro.hpp>

namespace timer {

using support::log::kTimer;

asio::awaitable<void> run_keep_alive_loop(state::AppState& state, runtime::Clock::duration period) {
    const auto executor = co_await asio::this_coro::executor;
    runtime::PeriodicTimer ticks(executor, period);
    const auto stale_after = std::chrono::ceil<std::chrono::seconds>(2 * period);
    for (;;) {
        co_await ticks.tick();
        state::TimerState session;
        {
            auto timer = co_await state.timer.lock();
            session = *timer;
        }
        if (session.running && session.local_id) {
            if (auto refreshed = refresh_session_record(*state.store, session); !refreshed)
                LOG_WARN(kTimer, "Refreshing the running session's record failed: {}", refreshed.error().text());
        }
        close_lost_sessions(*state.store, std::chrono::system_clock::now(), stale_after,
                            session.running ? session.local_id : std::nullopt);
    }
}

asio::awaitable<void> run_keep_alive_loop(framework::AppHandle app) {
    auto& state = app.state<state::AppState>();
    co_await run_keep_alive_loop(state, kKeepAlivePeriod);
}

}  // namespace timer
