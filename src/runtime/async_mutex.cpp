#include "runtime/async_mutex.hpp"

#include <optional>

namespace runtime::detail {

bool FairLock::try_acquire() {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

void FairLock::acquire_or_enqueue(Wakeup waiter) {
    {
        std::lock_guard lock(mutex_);
        if (locked_) {
            waiters_.push_back(std::move(waiter));
            return;
        }
        locked_ = true;
    }
    std::move(waiter).post();
}

void FairLock::release() {
    std::optional<Wakeup> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        // Hand-over: locked_ stays true, so nobody can take the lock between
        // this release and the waiter's resumption.
        next.emplace(std::move(waiters_.front()));
        waiters_.pop_front();
    }
    std::move(*next).post();
}

}  // namespace runtime::detail
