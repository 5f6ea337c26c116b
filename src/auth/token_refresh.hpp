#pragma once
// The background task that renews the tokens before they run out: an hour
// after start, then 23 hours after each pass.
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include "state/app_state.hpp"
#include "framework/framework.hpp"
#include "runtime/time.hpp"

namespace auth {

inline constexpr std::chrono::seconds kFirstTokenRefreshAfter{3'600};
// A sleep after each pass, not a schedule: a pass's own duration adds to it.
inline constexpr std::chrono::seconds kTokenRefreshPeriod{82'800};

// Never returns. Looks the state up through the handle at every pass.
asio::awaitable<void> run_token_refresh_loop(framework::AppHandle app);

namespace detail {

// The loop with its waits given; `find_state` is called once per pass.
asio::awaitable<void> token_refresh_loop(std::function<state::AppState&()> find_state,
                                         runtime::Clock::duration first_wait, runtime::Clock::duration period);

}  // namespace detail

}  // namespace auth
