#include "timer/stop_row.hpp"

#include <algorithm>

namespace timer {

std::int64_t session_duration(const std::optional<std::string>& started_at, support::time::Nanos end) {
    if (!started_at) return 0;
    const auto start = support::time::parse_rfc3339(*started_at);
    if (!start) return 0;
    return std::max<std::int64_t>(support::time::seconds_between(*start, end).value_or(0), 0);
}

storage::PendingSession stop_row(const state::TimerState& snapshot, const std::string& stopped_at,
                                 std::int64_t duration) {
    const std::int64_t idle = snapshot.idle_seconds_accumulated;
    // Idle time is counted by a separate task and may exceed the span; the
    // row keeps the full count and floors the active time at zero. Widened so
    // that no pair of counts can overflow.
    const __int128 active = static_cast<__int128>(duration) - idle;
    return storage::PendingSession{snapshot.local_id.value_or(std::string()),
                                   snapshot.started_at_iso.value_or(stopped_at),
                                   stopped_at,
                                   duration,
                                   snapshot.project_id,
                                   snapshot.task_id,
                                   idle,
                                   static_cast<std::int64_t>(std::clamp<__int128>(active, 0, INT64_MAX)),
                                   std::nullopt,
                                   snapshot.session_id};
}

}  // namespace timer
