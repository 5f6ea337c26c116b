#pragma once
// Sleeping and periodic ticks on the steady clock.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <optional>

namespace runtime {

using Clock = std::chrono::steady_clock;

// Suspends the calling coroutine for `d` without holding its worker.
asio::awaitable<void> sleep_for(Clock::duration d);

namespace detail {

// How late a tick may fire and still count as on time.
inline constexpr Clock::duration kLateTickTolerance = std::chrono::milliseconds(5);

// The deadline after a tick that was due at `due` and fired at `fired`: the
// next grid point when the tick was on time, otherwise the first grid point
// strictly after `fired` (the ticks missed meanwhile are dropped).
Clock::time_point next_tick_deadline(Clock::time_point due, Clock::time_point fired, Clock::duration period);

}  // namespace detail

// Ticks on the grid first_tick + n * period. The first tick completes at once.
// A tick found more than 5 ms late (the worker was busy, or the caller came
// back late) completes at once too, and the ticks missed meanwhile are not
// replayed: the next one is the first grid point after that moment.
//
// One coroutine at a time may wait on a PeriodicTimer.
class PeriodicTimer {
public:
    // `period` must be positive.
    PeriodicTimer(asio::any_io_executor executor, Clock::duration period);

    // Completes at the next tick and yields the grid point it was due at
    // (for the first tick, the moment of the call).
    asio::awaitable<Clock::time_point> tick();

    Clock::duration period() const noexcept { return period_; }

private:
    asio::steady_timer timer_;
    Clock::duration period_;
    std::optional<Clock::time_point> next_;
};

}  // namespace runtime
