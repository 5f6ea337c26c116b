#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <numeric>
#include <vector>

#include "runtime/runtime.hpp"
#include "tests/runtime/run_on.hpp"

namespace {

using namespace std::chrono_literals;
using runtime_test::run_on;
using runtime_test::yield_now;

// Counts tasks down and lets the test thread wait for the last one.
class Countdown {
public:
    explicit Countdown(int n) : left_(n) {}
    void done() {
        if (--left_ == 0) all_.set_value();
    }
    bool wait() {
        auto f = all_.get_future();
        return runtime_test::finished(f);
    }

private:
    std::atomic<int> left_;
    std::promise<void> all_;
};

TEST(AsyncMutex, GrantsTheLockInRequestOrderWithoutBarging) {
    constexpr int kWaiters = 50;
    runtime::AsyncMutex<std::vector<int>> order;
    runtime::Runtime rt(1);  // one worker: spawn order is request order
    Countdown countdown(kWaiters);

    // Each waiter asks again right after releasing, while the lock is being
    // handed to the next one: a barging lock would let it straight back in.
    auto waiter = [&](int i) -> asio::awaitable<void> {
        {
            auto guard = co_await order.lock();
            guard->push_back(i);
        }
        {
            auto guard = co_await order.lock();
            guard->push_back(kWaiters + i);
        }
        countdown.done();
    };

    run_on(rt, [&]() -> asio::awaitable<void> {
        auto held = co_await order.lock();
        for (int i = 0; i < kWaiters; ++i) rt.spawn(waiter(i));
        co_await runtime::sleep_for(100ms);  // all of them queue up behind us
    }());
    ASSERT_TRUE(countdown.wait());

    std::vector<int> expected(2 * kWaiters);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(run_on(rt, [&]() -> asio::awaitable<std::vector<int>> { co_return *co_await order.lock(); }()),
              expected);
}

TEST(AsyncMutex, ExcludesAcrossWorkerThreads) {
    constexpr int kTasks = 50;
    constexpr int kRounds = 100;
    struct Shared {
        int counter = 0;  // plain int: only the lock protects it
        bool inside = false;
        int overlaps = 0;
    };
    runtime::AsyncMutex<Shared> shared;
    runtime::Runtime rt(4);
    Countdown countdown(kTasks);

    // Named, so the closure outlives the coroutines that refer to it.
    auto task = [&](int t) -> asio::awaitable<void> {
        for (int r = 0; r < kRounds; ++r) {
            auto guard = co_await shared.lock();
            if (guard->inside) ++guard->overlaps;
            guard->inside = true;
            // Suspend while holding the lock now and then, so the holder
            // resumes on whichever worker is free.
            if ((t + r) % 7 == 0) co_await yield_now();
            ++guard->counter;
            guard->inside = false;
        }
        countdown.done();
    };
    for (int t = 0; t < kTasks; ++t) rt.spawn(task(t));
    ASSERT_TRUE(countdown.wait());

    const Shared result = run_on(rt, [&]() -> asio::awaitable<Shared> { co_return *co_await shared.lock(); }());
    EXPECT_EQ(result.counter, kTasks * kRounds);
    EXPECT_EQ(result.overlaps, 0);
}

TEST(AsyncMutex, ManyWaitingTasksDoNotStarveASingleWorker) {
    constexpr int kTasks = 200;
    runtime::AsyncMutex<int> completed(0);
    runtime::Runtime rt(1);
    Countdown countdown(kTasks);

    // If waiting for the lock or a timer held the worker, the holder could
    // never run again to release it and this would hang.
    auto task = [&](int i) -> asio::awaitable<void> {
        co_await runtime::sleep_for(std::chrono::milliseconds(i % 7));
        auto guard = co_await completed.lock();
        co_await runtime::sleep_for(1ms);
        ++*guard;
        countdown.done();
    };
    for (int i = 0; i < kTasks; ++i) rt.spawn(task(i));
    ASSERT_TRUE(countdown.wait());
    EXPECT_EQ(run_on(rt, [&]() -> asio::awaitable<int> { co_return *co_await completed.lock(); }()), kTasks);
}

TEST(AsyncMutex, GuardUnlocksExactlyOnceAfterAMove) {
    runtime::AsyncMutex<int> value(7);
    runtime::Runtime rt(2);

    run_on(rt, [&]() -> asio::awaitable<void> {
        auto first = co_await value.lock();
        std::optional<runtime::AsyncMutex<int>::Guard> moved(std::move(first));
        { auto gone = std::move(first); }  // an empty guard unlocks nothing
        EXPECT_EQ(**moved, 7);

        // Still held: a second locker has to wait (and gives up here). Its
        // lock() stays queued and takes the lock once we release it.
        const bool got_it = (co_await runtime::with_timeout(value.lock(), 100ms)).has_value();
        EXPECT_FALSE(got_it);

        moved.reset();
        // The abandoned locker drops its guard at once, so the lock is free
        // again for a new request.
        auto again = co_await runtime::with_timeout(value.lock(), 30s);
        EXPECT_TRUE(again.has_value());
        if (again) {
            EXPECT_EQ(**again, 7);
        }
    }());
}

}  // namespace
