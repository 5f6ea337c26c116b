/*
 * On each period tick the loop copies the timer state under its lock, refreshes the running
 * session's record, stores any held stop rows, and closes stale records except those still in use.
 * Working from the copy lets the store work run without holding the timer lock. The keep list is
 * built after the held stops are stored, so only rows still unstored are spared.
 */
#include "timer/keep_alive.hpp"

#include "support/log.hpp"
#include "timer/lost_sessions.hpp"
#include "timer/unstored_stops.hpp"

#include <asio/this_coro.hpp>

namespace timer {

using support::log::kTimer;

asio::awaitable<void> run_keep_alive_loop(state::AppState& state, runtime::Clock::duration period) {
    const auto executor = co_await asio::this_coro::executor;
    runtime::PeriodicTimer ticks(executor, period);
    // This is twice the period, rounded up to whole seconds: a 60 s period gives 120 s, and a 700
    // ms period gives 2 s.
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
        // A stopped session whose row is only in memory is this run's: its
        // record stays until the row is stored, and is never closed as lost.
        co_await store_unstored_stops(state);
        std::vector<std::string> keep = co_await unstored_stop_ids(state);
        if (session.running && session.local_id) keep.push_back(*session.local_id);
        close_lost_sessions(*state.store, std::chrono::system_clock::now(), stale_after, keep);
    }
}

asio::awaitable<void> run_keep_alive_loop(framework::AppHandle app) {
    auto& state = app.state<state::AppState>();
    co_await run_keep_alive_loop(state, kKeepAlivePeriod);
}

}  // namespace timer
