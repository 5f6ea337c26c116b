#include "runtime/time.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cassert>

namespace runtime {

asio::awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

Clock::time_point next_tick_deadline(Clock::time_point due, Clock::time_point fired, Clock::duration period) {
    if (fired <= due + kLateTickTolerance) return due + period;
    const Clock::duration into_period = (fired - due) % period;
    return fired + (period - into_period);
}

}  // namespace detail

PeriodicTimer::PeriodicTimer(asio::any_io_executor executor, Clock::duration period)
    : timer_(std::move(executor)), period_(period) {
    assert(period > Clock::duration::zero());
}

asio::awaitable<Clock::time_point> PeriodicTimer::tick() {
    if (!next_) {
        const Clock::time_point start = Clock::now();
        next_ = start + period_;
        co_return start;
    }
    const Clock::time_point due = *next_;
    if (Clock::now() < due) {
        timer_.expires_at(due);
        co_await timer_.async_wait(asio::use_awaitable);
    }
    next_ = detail::next_tick_deadline(due, Clock::now(), period_);
    co_return due;
}

}  // namespace runtime
