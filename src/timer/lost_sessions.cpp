/*
 * Scans every setting under the session record prefix and turns stale ones into stop rows in the
 * store. Unreadable records, and records whose key does not match their own local id, are removed.
 * Kept ids are skipped. The rest are closed at their last-alive time once they are older than
 * `stale_after`. The start-up overload uses the current time, two keep-alive periods and no kept
 * ids.
 */
#include "timer/lost_sessions.hpp"

#include "support/log.hpp"
#include "timer/session_record.hpp"
#include "timer/stop_row.hpp"

#include <algorithm>

namespace timer {

using support::log::kTimer;

std::size_t close_lost_sessions(storage::LocalStore& store, support::time::Nanos now,
                                std::chrono::seconds stale_after, const std::vector<std::string>& keep) {
    auto settings = store.settings_with_prefix(kSessionRecordPrefix);
    if (!settings) {
        LOG_WARN(kTimer, "Reading session records failed: {}", settings.error().text());
        return 0;
    }
    std::size_t closed = 0;
    for (const auto& setting : *settings) {
        const auto record = read_session_record(setting.value);
        // The key check also drops a record stored under another id's key, so each closed row
        // matches the key it is removed from.
        if (!record || session_record_key(*record->session.local_id) != setting.key) {
            LOG_WARN(kTimer, "Dropping unreadable session record {}", setting.key);
            (void)store.remove_setting(setting.key);
            continue;
        }
        const auto& session = record->session;
        if (std::find(keep.begin(), keep.end(), *session.local_id) != keep.end()) continue;
        const auto last_alive = support::time::parse_rfc3339(record->last_alive_at);
        if (!last_alive) {
            LOG_WARN(kTimer, "Dropping unreadable session record {}", setting.key);
            (void)store.remove_setting(setting.key);
            continue;
        }
        // A record refreshed lately belongs to an agent that still runs (on
        // another desktop session, say): its session is not ours to close.
        const auto age = support::time::seconds_between(*last_alive, now);
        // When the span cannot be computed, any last-alive time before now counts as stale. For
        // example, with `stale_after` at 120 s, a record alive 121 s ago is stale and one alive
        // 120 s ago is not.
        const bool stale = age ? *age > stale_after.count() : *last_alive < now;
        if (!stale) continue;

        const auto row = stop_row(session, record->last_alive_at, session_duration(session.started_at_iso, *last_alive));
        auto done = store.close_session_from_setting(row, setting.key);
        if (!done) {
            LOG_WARN(kTimer, "Closing lost session {} failed: {}", *session.local_id, done.error().text());
            continue;
        }
        // Stopped before its run ended, only the record was left behind.
        if (!*done) continue;
        LOG_WARN(kTimer, "Session {} was left running by a run that ended; stopped at {}.", *session.local_id,
                 record->last_alive_at);
        ++closed;
    }
    return closed;
}

std::size_t close_lost_sessions(storage::LocalStore& store) {
    return close_lost_sessions(store, std::chrono::system_clock::now(), 2 * kKeepAlivePeriod, {});
}

}  // namespace timer
