#pragma once
// The background task that keeps the running session's record fresh, and
// closes the sessions whose records have stopped being refreshed since this
// agent started (an earlier run that died just before this one began).
#include "framework/framework.hpp"
#include "runtime/time.hpp"
#include "state/app_state.hpp"
#include "timer/session_record.hpp"

#include <asio/awaitable.hpp>

namespace timer {

// Every `period`: refreshes the record of the session that runs, with its
// idle seconds so far, stores the stop rows held in memory that the store
// takes now, then closes sessions not refreshed for two periods.
asio::awaitable<void> run_keep_alive_loop(state::AppState& state, runtime::Clock::duration period);
asio::awaitable<void> run_keep_alive_loop(framework::AppHandle app);

}  // namespace timer
