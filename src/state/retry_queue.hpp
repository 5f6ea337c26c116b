#pragma once
// Screenshots whose upload failed, oldest at the front, waiting for the
// retry loop. Held in memory only: whatever waits here at exit is lost.
#include "runtime/async_mutex.hpp"
#include "state/encoded_frame.hpp"

#include <cstddef>
#include <deque>
#include <memory>

namespace state {

inline constexpr std::size_t kRetryQueueCapacity = 50;

using RetryFrames = std::deque<EncodedFrame>;
// Shared, so that the state and every task reach the same queue.
using RetryQueue = std::shared_ptr<runtime::AsyncMutex<RetryFrames>>;

}  // namespace state
