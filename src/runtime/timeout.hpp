#pragma once
// Awaiting a task for at most a given time.
//
// The task runs as a coroutine of its own; the caller resumes with whichever
// comes first, the task's completion or the deadline. Unlike a parallel group
// this never waits for the loser, so the deadline holds even for a task that
// blocks its worker or ignores cancellation. At the deadline the task is sent
// a terminal cancellation (its next asynchronous wait throws
// asio::error::operation_aborted); a task that does not react runs on to its
// end and its result is dropped.
//
// The task runs on a strand of the caller's executor: anything it spawns on
// its own executor is serialised with it. Cancelling the caller while it
// waits has no effect before the deadline.
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/time.hpp"

namespace runtime {
namespace detail {

// The shared state of one with_timeout call. `Handler` resumes the caller;
// whoever takes it first (task or deadline) decides the outcome. The caller's
// frame does not own this state, so an abandoned task keeps it alive alone.
template <typename T, typename Handler>
class TimeoutRace : public std::enable_shared_from_this<TimeoutRace<T, Handler>> {
public:
    TimeoutRace(Handler caller, const asio::any_io_executor& executor)
        : task_strand_(asio::make_strand(executor)), deadline_(executor), caller_(std::move(caller)) {}

    void start(asio::awaitable<T> task, Clock::time_point deadline) {
        auto self = this->shared_from_this();
        {
            // The timer is only ever touched under the lock; its handler is
            // never run inline, so arming it here cannot re-enter.
            std::lock_guard lock(mutex_);
            deadline_.expires_at(deadline);
            deadline_.async_wait([self](const asio::error_code& ec) { self->on_deadline(ec); });
        }
        // Spawning on the strand keeps the cancellation slot's set-up and the
        // later emit() on one serial executor.
        asio::dispatch(task_strand_, [self, task = std::move(task)]() mutable {
            asio::co_spawn(self->task_strand_, run(self, std::move(task)),
                           asio::bind_cancellation_slot(self->cancel_.slot(), asio::detached));
        });
    }

private:
    static asio::awaitable<void> run(std::shared_ptr<TimeoutRace> self, asio::awaitable<T> task) {
        std::exception_ptr error;
        std::optional<T> value;
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        self->task_done_ = true;
        self->on_task_done(error, std::move(value));
    }

    void on_task_done(std::exception_ptr error, std::optional<T> value) {
        std::optional<Handler> caller;
        {
            std::lock_guard lock(mutex_);
            if (!caller_) return;
            take_caller(caller);
            deadline_.cancel();
        }
        resume(std::move(*caller), error, std::move(value));
    }

    void on_deadline(const asio::error_code& ec) {
        if (ec) return;  // cancelled: the task finished first
        std::optional<Handler> caller;
        {
            std::lock_guard lock(mutex_);
            if (!caller_) return;
            take_caller(caller);
        }
        resume(std::move(*caller), nullptr, std::nullopt);
        auto self = this->shared_from_this();
        asio::dispatch(task_strand_, [self] {
            if (!self->task_done_) self->cancel_.emit(asio::cancellation_type::terminal);
        });
    }

    // The handler is move-constructible only, hence no swap. Lock held.
    void take_caller(std::optional<Handler>& into) {
        into.emplace(std::move(*caller_));
        caller_.reset();
    }

    static void resume(Handler caller, std::exception_ptr error, std::optional<T> value) {
        auto executor = asio::get_associated_executor(caller);
        asio::post(executor, [caller = std::move(caller), error, value = std::move(value)]() mutable {
            std::move(caller)(error, std::move(value));
        });
    }

    asio::strand<asio::any_io_executor> task_strand_;
    asio::cancellation_signal cancel_;  // task strand only
    bool task_done_ = false;            // task strand only

    std::mutex mutex_;
    asio::steady_timer deadline_;         // guarded by mutex_
    std::optional<Handler> caller_;       // guarded by mutex_; empty once decided
};

}  // namespace detail

// The task's value, or nullopt when `timeout` passed first. An exception the
// task throws before the deadline is rethrown here.
template <typename T>
    requires(!std::is_void_v<T>)
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> task, Clock::duration timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<T>)>(
        [&task, deadline](auto caller) {
            using Race = detail::TimeoutRace<T, decltype(caller)>;
            auto executor = asio::get_associated_executor(caller);
            auto race = std::make_shared<Race>(std::move(caller), executor);
            race->start(std::move(task), deadline);
        },
        asio::use_awaitable);
}

// True when the task finished within `timeout`.
asio::awaitable<bool> with_timeout(asio::awaitable<void> task, Clock::duration timeout);

}  // namespace runtime
