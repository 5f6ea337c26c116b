#pragma once
// The one shared state that every command and background task reaches
// through its handle to the application. Lock order where two are held:
// timer before auth; the local store's own lock always last.
#include "auth/state.hpp"
#include "runtime/runtime.hpp"
#include "storage/local_store.hpp"
#include "timer/timer_state.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace app {

// The workspace's screenshot rules; defaults hold until the server sends its own.
struct ScreenshotPolicy {
    std::uint64_t interval_min = 300;  // seconds
    std::uint64_t interval_max = 900;  // seconds
    bool enabled = true;
};

struct AppState {
    std::string api_url;
    runtime::AsyncMutex<auth::AuthState> auth;
    runtime::AsyncMutex<timer::TimerState> timer;
    std::shared_ptr<storage::LocalStore> store;
    runtime::AsyncMutex<ScreenshotPolicy> screenshot_policy;
};

}  // namespace app
