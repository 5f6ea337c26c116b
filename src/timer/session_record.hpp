#pragma once
// The trace a running session leaves in the local store, so that a run that
// ends without a stop (a crash, kill -9, a power cut) does not lose it: the
// session's fields and the last time its agent was known to be alive, kept
// in `settings` under a key of its own.
#include "state/timer_state.hpp"
#include "storage/local_store.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace timer {

// How often a running agent refreshes its session's record; a record not
// refreshed for two periods belongs to an agent that is gone.
inline constexpr std::chrono::seconds kKeepAlivePeriod{60};

// Every record's key starts with this.
inline constexpr std::string_view kSessionRecordPrefix = "running_session:";

struct SessionRecord {
    state::TimerState session;   // running, with a local id
    std::string last_alive_at;   // RFC 3339

    bool operator==(const SessionRecord&) const = default;
};

std::string session_record_key(std::string_view local_id);
// Compact JSON with snake_case keys.
std::string session_record_text(const SessionRecord& record);
// None when the text is not a record this agent wrote.
std::optional<SessionRecord> read_session_record(std::string_view text);

// Writes the record of `session` (which must have a local id), alive now.
storage::StorageStatus save_session_record(storage::LocalStore& store, const state::TimerState& session);
// Rewrites the record with the session's current fields, alive now; a record
// that a stop has removed meanwhile stays removed.
storage::StorageStatus refresh_session_record(storage::LocalStore& store, const state::TimerState& session);
storage::StorageStatus remove_session_record(storage::LocalStore& store, std::string_view local_id);

}  // namespace timer
