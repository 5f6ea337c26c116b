#pragma once
// A fair asynchronous mutex around a value.
//
// lock() hands out the lock strictly in the order it was asked for: a release
// passes it straight to the oldest waiter, so a newcomer can never barge in
// ahead of the queue. A waiting coroutine is parked in the queue and holds no
// worker; when the lock is handed to it, its continuation is posted to its own
// executor.
//
// Only lock it from coroutines running on the worker pool, never from the
// main thread: the main thread runs the window event loop, which must not
// wait on a task, and has no executor to resume on.
//
// The mutex must outlive every task that may lock it.
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cassert>
#include <concepts>
#include <deque>
#include <mutex>
#include <utility>

#include "runtime/wakeup.hpp"

namespace runtime {
namespace detail {

// The lock itself, independent of the value it protects.
class FairLock {
public:
    FairLock() = default;
    FairLock(const FairLock&) = delete;
    FairLock& operator=(const FairLock&) = delete;

    // Takes the lock when it is free and nobody is queued.
    bool try_acquire();
    // Queues `waiter`, or wakes it at once when the lock fell free meanwhile.
    void acquire_or_enqueue(Wakeup waiter);
    // Passes the lock to the oldest waiter, or frees it when none is queued.
    void release();

private:
    std::mutex mutex_;
    bool locked_ = false;  // stays true while the queue is non-empty
    std::deque<Wakeup> waiters_;
};

}  // namespace detail

template <typename T>
class AsyncMutex {
public:
    // Exclusive access to the value; move-only, unlocks when destroyed.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        T& operator*() const noexcept {
            assert(owner_);
            return owner_->value_;
        }
        T* operator->() const noexcept {
            assert(owner_);
            return &owner_->value_;
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex& owner) noexcept : owner_(&owner) {}

        void unlock() noexcept {
            if (owner_) std::exchange(owner_, nullptr)->lock_.release();
        }

        AsyncMutex* owner_;
    };

    AsyncMutex()
        requires std::default_initializable<T>
    = default;
    explicit AsyncMutex(T value) : value_(std::move(value)) {}

    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock() {
        if (!lock_.try_acquire()) {
            co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
                [this](auto resume) { lock_.acquire_or_enqueue(detail::Wakeup(std::move(resume))); },
                asio::use_awaitable);
        }
        co_return Guard(*this);
    }

private:
    detail::FairLock lock_;
    T value_{};
};

}  // namespace runtime
