#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "runtime/runtime.hpp"
#include "tests/runtime/run_on.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::Clock;
using runtime_test::run_on;

asio::awaitable<int> value_after(Clock::duration delay, int value) {
    co_await runtime::sleep_for(delay);
    co_return value;
}

TEST(WithTimeout, ReturnsTheValueWhenTheTaskFinishesFirst) {
    runtime::Runtime rt(2);
    // The deadline is far beyond the hang limit: only the task's completion
    // can end the wait.
    EXPECT_EQ(run_on(rt, runtime::with_timeout(value_after(10ms, 42), 24h)), std::optional<int>(42));
    EXPECT_TRUE(run_on(rt, runtime::with_timeout(runtime::sleep_for(10ms), 24h)));
}

TEST(WithTimeout, GivesUpAtTheDeadlineAndCancelsTheTask) {
    runtime::Runtime rt(2);
    std::promise<bool> cancelled;

    auto sleeper = [&]() -> asio::awaitable<int> {
        try {
            co_await runtime::sleep_for(24h);
        } catch (const std::system_error& e) {
            cancelled.set_value(e.code() == asio::error::operation_aborted);
            throw;
        }
        co_return 1;
    };
    const Clock::time_point before = Clock::now();
    EXPECT_EQ(run_on(rt, runtime::with_timeout(sleeper(), 100ms)), std::nullopt);
    EXPECT_GE(Clock::now() - before, 100ms);

    auto seen = cancelled.get_future();
    ASSERT_TRUE(runtime_test::finished(seen));
    EXPECT_TRUE(seen.get());
}

TEST(WithTimeout, ReturnsAtTheDeadlineAroundATaskThatIgnoresCancellation) {
    runtime::Runtime rt(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> ended;

    // Blocks its worker until the test lets it go, so neither the deadline
    // nor a cancellation can reach it.
    auto stuck = [&]() -> asio::awaitable<void> {
        released.wait();
        ended.set_value();
        co_return;
    };
    EXPECT_FALSE(run_on(rt, runtime::with_timeout(stuck(), 100ms)));

    // The abandoned task is still running; it may finish, its result dropped.
    release.set_value();
    auto done = ended.get_future();
    EXPECT_TRUE(runtime_test::finished(done));
}

TEST(WithTimeout, RethrowsWhatTheTaskThrowsBeforeTheDeadline) {
    runtime::Runtime rt(2);
    auto failing = []() -> asio::awaitable<int> {
        co_await runtime::sleep_for(1ms);
        throw std::runtime_error("task failed");
    };
    EXPECT_THROW(run_on(rt, runtime::with_timeout(failing(), 24h)), std::runtime_error);
}

TEST(WithTimeout, AZeroTimeoutStillLetsAReadyTaskRace) {
    // Whichever side wins, the call must come back and never resume twice.
    runtime::Runtime rt(4);
    for (int i = 0; i < 200; ++i) {
        const std::optional<int> r = run_on(rt, runtime::with_timeout(value_after(0ms, i), 0ms));
        if (r) {
            EXPECT_EQ(*r, i);
        }
    }
}

}  // namespace
