#pragma once
// What every stop of a session writes to the local store, whether the user
// stopped it or a later run closes it after the agent died.
#include "state/timer_state.hpp"
#include "storage/local_store.hpp"
#include "support/time.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace timer {

// Whole seconds from the session's start to `end`, truncated toward zero;
// 0 when the start does not read as RFC 3339, lies after `end`, or is so far
// from it that the clock cannot hold the span.
std::int64_t session_duration(const std::optional<std::string>& started_at, support::time::Nanos end);

// The stop row of `snapshot`, which must have a local id.
storage::PendingSession stop_row(const state::TimerState& snapshot, const std::string& stopped_at,
                                 std::int64_t duration);

}  // namespace timer
