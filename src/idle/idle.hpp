#pragma once
// Idle periods of a running time session: 900 seconds without input count
// as idle; the page hears when a period is detected and when input returns,
// the session's idle time grows by 30 seconds per idle tick, and each
// finished period is reported to the server once.
#include "framework/framework.hpp"
#include "state/app_state.hpp"
#include "support/time.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace idle {

inline constexpr std::uint64_t kIdleThresholdSeconds = 900;
inline constexpr std::uint64_t kTickSeconds = 30;

inline constexpr const char* kThresholdEvent = "idle:threshold";
inline constexpr const char* kResumedEvent = "idle:resumed";

// The payload of "idle:threshold".
struct IdleEvent {
    std::uint64_t idle_seconds = 0;
    std::string triggered_at;
    std::optional<std::string> session_id;
};
framework::Json to_json(const IdleEvent& event);

// What the watcher reads and tells: the idle measurement, the clock, the
// page's listeners, and whoever must be ready before the page hears that a
// period opened.
struct WatcherIo {
    std::function<std::uint64_t()> idle_seconds;
    std::function<support::time::Nanos()> now;
    std::function<void(const std::string& event, framework::Json payload)> emit;
    std::function<void()> period_opening;
};

// The watcher's own state between ticks, shared with nobody.
class IdleWatcher {
public:
    // One tick of the watcher against the shared state.
    asio::awaitable<void> tick(state::AppState& state, const WatcherIo& io);
    bool idle() const noexcept { return idle_; }

private:
    bool idle_ = false;
    std::optional<support::time::Nanos> idle_start_;
};

// Ticks every 30 seconds, the first at once. Never returns.
asio::awaitable<void> run_polling_loop(framework::AppHandle app);

}  // namespace idle
