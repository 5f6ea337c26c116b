#pragma once
// The one shared state that every command and background task reaches
// through its handle to the application. It sits below the modules so that
// each of them can take what it needs without reaching up into start-up.
// Lock order where two are held: timer before auth; the local store's own
// lock always last.
#include "runtime/runtime.hpp"
#include "state/auth_state.hpp"
#include "state/retry_queue.hpp"
#include "state/screenshot_policy.hpp"
#include "state/timer_state.hpp"
#include "storage/local_store.hpp"

#include <memory>
#include <string>
#include <vector>

namespace state {

struct AppState {
    std::string api_url;
    runtime::AsyncMutex<AuthState> auth;
    runtime::AsyncMutex<TimerState> timer;
    std::shared_ptr<storage::LocalStore> store;
    // Never null: a default-built state (tests) gets an empty queue too.
    RetryQueue retry_queue = std::make_shared<runtime::AsyncMutex<RetryFrames>>();
    runtime::AsyncMutex<ScreenshotPolicy> screenshot_policy;
    // Stop rows the local store could not take (a full disk, say), kept until
    // it can. One whose `synced_at` is set holds a stop the server has taken.
    // Taken before the local store's lock, never together with another.
    runtime::AsyncMutex<std::vector<storage::PendingSession>> unstored_stops;
};

}  // namespace state
