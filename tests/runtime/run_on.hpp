#pragma once
// Drives a coroutine on a Runtime from the test thread.
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <type_traits>
#include <stdexcept>

#include "runtime/scheduler.hpp"

namespace runtime_test {

// Far beyond anything these tests need; only a hang reaches it.
inline constexpr std::chrono::seconds kHangLimit{60};

// co_spawn needs a default-constructible result for its exception path,
// which support::Result is not; an optional is.
template <typename T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> task) {
    T value = co_await std::move(task);
    co_return std::optional<T>(std::move(value));
}

// Runs `task` on the pool and returns its result; a task that has not
// finished within kHangLimit fails the test instead of hanging it.
template <typename T>
T run_on(runtime::Runtime& rt, asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        auto result = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
        if (result.wait_for(kHangLimit) != std::future_status::ready)
            throw std::runtime_error("task did not finish: hung");
        result.get();
    } else {
        auto result = asio::co_spawn(rt.executor(), boxed(std::move(task)), asio::use_future);
        if (result.wait_for(kHangLimit) != std::future_status::ready)
            throw std::runtime_error("task did not finish: hung");
        return std::move(*result.get());
    }
}

// Waits until `future` is ready; false when it hung.
template <typename T>
bool finished(std::future<T>& future) {
    return future.wait_for(kHangLimit) == std::future_status::ready;
}

// Gives the other queued handlers of this executor a turn.
inline asio::awaitable<void> yield_now() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace runtime_test
