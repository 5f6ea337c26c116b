#pragma once
// The time session in progress. Empty at every start of the program: no
// running session is ever restored from the local store.
#include <cstdint>
#include <optional>
#include <string>

namespace state {

struct TimerState {
    std::optional<std::string> session_id;      // the server's id, when it accepted the start
    std::optional<std::string> local_id;        // version-4 UUID made by the start
    std::optional<std::string> started_at_iso;  // the server's start time as received, else ours
    std::optional<std::string> project_id;
    std::optional<std::string> task_id;
    bool running = false;
    std::int64_t idle_seconds_accumulated = 0;

    bool operator==(const TimerState&) const = default;
};

}  // namespace state
