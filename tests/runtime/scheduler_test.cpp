/*
 * Tests the runtime's worker pool: how many workers it starts, that tasks run on several workers
 * in parallel, that an exception leaving a spawned task is reported on stderr and in the log while
 * later tasks still finish, and that destroying a runtime with tasks still suspended on a lock,
 * timer or timeout returns. Each test builds its own Runtime and waits on futures bounded by
 * kHangLimit, so a hang fails the test instead of blocking it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/runtime.hpp"
#include "tests/runtime/run_on.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using runtime_test::run_on;

TEST(Runtime, WorkerCountIsAtLeastOne) {
    EXPECT_GE(runtime::default_worker_count(), 1u);
    EXPECT_EQ(runtime::Runtime().worker_count(), runtime::default_worker_count());
    // A requested count of zero is raised to one worker.
    EXPECT_EQ(runtime::Runtime(0).worker_count(), 1u);
    EXPECT_EQ(runtime::Runtime(3).worker_count(), 3u);
}

TEST(Runtime, RunsTasksOnSeveralWorkersAtOnce) {
    // Two tasks that each wait for the other can only both finish when they
    // run on different workers at the same time.
    runtime::Runtime rt(2);
    std::promise<void> a_started, b_started;
    auto a = a_started.get_future().share();
    auto b = b_started.get_future().share();
    auto both = [](std::promise<void>& mine, std::shared_future<void> other) -> asio::awaitable<bool> {
        mine.set_value();
        // Each task blocks its worker in a plain future wait instead of suspending; with only one
        // free worker the other task could not start, so this wait would run out at kHangLimit and
        // yield false.
        co_return other.wait_for(runtime_test::kHangLimit) == std::future_status::ready;
    };
    auto first = asio::co_spawn(rt.executor(), both(a_started, b), asio::use_future);
    auto second = asio::co_spawn(rt.executor(), both(b_started, a), asio::use_future);
    ASSERT_TRUE(runtime_test::finished(first));
    ASSERT_TRUE(runtime_test::finished(second));
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
}

// A log line of the root target, written by the runtime's own file.
bool logged_error(const std::string& log, const std::string& message) {
    // The prefix pins the severity, target and source file; the message is looked for after the
    // first ": " that follows the file's line number.
    const std::string prefix = "] ERROR [quorvel_desktop_lib] src/runtime/scheduler.cpp:";
    for (std::size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
        const std::size_t text = log.find(": ", at + prefix.size());
        const std::size_t end = log.find('\n', at);
        // The compared span runs to the end of the same line, so a message with extra trailing
        // text does not match.
        if (text != std::string::npos && log.compare(text + 2, end - text - 2, message) == 0) return true;
    }
    return false;
}

TEST(Runtime, AnExceptionInASpawnedTaskIsReportedAndTheRuntimeCarriesOn) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string on_stderr;
        std::string in_log;
    };
    const Case cases[] = {
        {"standard exception", [] { throw std::runtime_error("sensor unplugged"); }, "sensor unplugged",
         "A background task ended with an exception: sensor unplugged"},
        {"anything else", [] { throw 42; }, "an unknown exception",
         "A background task ended with an unknown exception."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::Runtime rt(1);
        // Capture begins before the failing task is spawned, so its report, written from the
        // worker thread, is caught.
        testing::internal::CaptureStderr();
        rt.spawn([](std::function<void()> fail) -> asio::awaitable<void> {
            co_await runtime::sleep_for(1ms);
            fail();
        }(c.fail));
        // On the single worker the failed task's report runs long before this
        // later task's timer fires.
        const int after = run_on(rt, []() -> asio::awaitable<int> {
            co_await runtime::sleep_for(100ms);
            co_return 5;
        }());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(after, 5);
        EXPECT_NE(err.find(c.on_stderr), std::string::npos) << err;
        const std::string log = testing_support::captured_log();
        EXPECT_TRUE(logged_error(log, c.in_log)) << log;
    }
}

TEST(Runtime, DestructionWithSuspendedTasksReturns) {
    // Declared outside the block, so the mutex is destroyed after the runtime while the waiter is
    // still queued on it.
    runtime::AsyncMutex<int> held;  // outlives the runtime, as in the agent
    std::promise<void> locked;
    auto holder = [&]() -> asio::awaitable<void> {
        auto guard = co_await held.lock();
        locked.set_value();
        co_await runtime::sleep_for(24h);
    };
    auto waiter = [&]() -> asio::awaitable<void> { auto guard = co_await held.lock(); };
    auto ticker = []() -> asio::awaitable<void> {
        runtime::PeriodicTimer timer(co_await asio::this_coro::executor, 10ms);
        for (;;) co_await timer.tick();
    };
    {
        runtime::Runtime rt(2);
        rt.spawn(holder());
        auto f = locked.get_future();
        ASSERT_TRUE(runtime_test::finished(f));
        rt.spawn(waiter());
        rt.spawn(ticker());
        // A timeout around a longer sleep leaves both of its timers pending at destruction.
        rt.spawn([]() -> asio::awaitable<void> { co_await runtime::with_timeout(runtime::sleep_for(24h), 12h); }());
        // The pause lets the waiter queue on the lock and the ticker fire a few times before rt's
        // destructor runs at the closing brace.
        std::this_thread::sleep_for(50ms);
    }
    // Reaching this line is the check: a destructor that waited for the suspended tasks would hang
    // for a day.
    SUCCEED();
}

}  // namespace
