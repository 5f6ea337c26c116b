#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "tests/runtime/run_on.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::Clock;
using runtime_test::run_on;

struct DeadlineCase {
    const char* name;
    Clock::duration period;
    Clock::duration fired_after_due;
    Clock::duration next_after_due;
};

void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

class NextTickDeadline : public testing::TestWithParam<DeadlineCase> {};

TEST_P(NextTickDeadline, FollowsTheGridAndSkipsMissedTicks) {
    const DeadlineCase& c = GetParam();
    const Clock::time_point due = Clock::time_point{} + 1h;
    EXPECT_EQ(runtime::detail::next_tick_deadline(due, due + c.fired_after_due, c.period), due + c.next_after_due);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextTickDeadline,
    testing::Values(
        DeadlineCase{"on_time", 100ms, 0ms, 100ms},
        DeadlineCase{"late_within_period", 100ms, 50ms, 100ms},
        DeadlineCase{"late_past_one_grid_point", 100ms, 150ms, 200ms},
        DeadlineCase{"late_exactly_on_a_grid_point", 100ms, 200ms, 300ms},
        DeadlineCase{"late_many_periods", 100ms, 350ms, 400ms},
        // With a period below the tolerance the boundary shows: up to 5 ms
        // late still counts as on time, so the missed grid point is kept...
        DeadlineCase{"short_period_at_tolerance", 2ms, 5ms, 2ms},
        // ...and one nanosecond more drops it.
        DeadlineCase{"short_period_past_tolerance", 2ms, 5ms + 1ns, 6ms}),
    [](const testing::TestParamInfo<DeadlineCase>& info) { return std::string(info.param.name); });

// The grid is checked on the instants tick() reports (exact) and the real
// wake-ups (only ever compared against bounds with a wide margin).
struct Tick {
    Clock::time_point due;
    Clock::time_point woke;
};

TEST(PeriodicTimer, LateTickFiresOnceThenReturnsToTheGrid) {
    constexpr Clock::duration kPeriod = 400ms;
    runtime::Runtime rt(1);

    const std::vector<Tick> ticks = run_on(rt, [&]() -> asio::awaitable<std::vector<Tick>> {
        runtime::PeriodicTimer timer(co_await asio::this_coro::executor, kPeriod);
        std::vector<Tick> seen;
        auto tick = [&]() -> asio::awaitable<void> {
            const Clock::time_point due = co_await timer.tick();
            seen.push_back({due, Clock::now()});
        };
        co_await tick();  // start of the grid
        co_await tick();  // start + 1 period
        // Block the only worker past start + 2 and start + 3 periods.
        std::this_thread::sleep_until(seen[0].due + 3 * kPeriod + kPeriod / 2);
        co_await tick();  // late: the missed start + 2 periods, at once
        co_await tick();  // back on the grid at start + 4 periods
        co_return seen;
    }());

    ASSERT_EQ(ticks.size(), 4u);
    const Clock::time_point start = ticks[0].due;
    EXPECT_LE(ticks[0].woke - start, 1s) << "the first tick completes at once";
    EXPECT_EQ(ticks[1].due, start + kPeriod);
    EXPECT_GE(ticks[1].woke, start + kPeriod);

    EXPECT_EQ(ticks[2].due, start + 2 * kPeriod) << "one tick stands for the missed ones";
    EXPECT_LT(ticks[2].woke, start + 4 * kPeriod) << "the late tick must not wait";

    EXPECT_EQ(ticks[3].due, start + 4 * kPeriod) << "start + 3 periods is dropped";
    EXPECT_GE(ticks[3].woke, start + 4 * kPeriod) << "no burst to catch up";
}

TEST(PeriodicTimer, OnTimeTicksStayOnTheGrid) {
    constexpr Clock::duration kPeriod = 50ms;
    runtime::Runtime rt(2);

    const std::vector<Clock::time_point> due = run_on(rt, [&]() -> asio::awaitable<std::vector<Clock::time_point>> {
        runtime::PeriodicTimer timer(co_await asio::this_coro::executor, kPeriod);
        std::vector<Clock::time_point> seen;
        for (int i = 0; i < 5; ++i) seen.push_back(co_await timer.tick());
        co_return seen;
    }());

    // However late each wake-up was, a late one only ever moves the grid
    // forward by whole periods.
    ASSERT_EQ(due.size(), 5u);
    for (std::size_t i = 1; i < due.size(); ++i) {
        const Clock::duration step = due[i] - due[i - 1];
        EXPECT_GE(step, kPeriod);
        EXPECT_EQ(step % kPeriod, Clock::duration::zero());
    }
}

TEST(SleepFor, WaitsAtLeastTheDuration) {
    runtime::Runtime rt(1);
    const Clock::duration slept = run_on(rt, []() -> asio::awaitable<Clock::duration> {
        const Clock::time_point before = Clock::now();
        co_await runtime::sleep_for(30ms);
        co_return Clock::now() - before;
    }());
    EXPECT_GE(slept, 30ms);
}

}  // namespace
