// Sessions of runs that ended without a stop: the record a running session
// keeps in the store, how a later run closes it, and the task that keeps it
// fresh. Real SQLite files; the keep-alive task runs on a real worker pool.
#include "tests/support/log_capture.hpp"
#include "tests/support/state_fixture.hpp"
#include "timer/keep_alive.hpp"
#include "timer/lost_sessions.hpp"
#include "timer/session_record.hpp"
#include "timer/timer.hpp"

#include "support/time.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using support::time::format_rfc3339;
using support::time::Nanos;
using support::time::parse_rfc3339;

// Polls `probe` every 10 ms until it holds or `limit` passes.
template <class F>
bool eventually(F probe, std::chrono::milliseconds limit) {
    // The deadline comes from the steady clock, so changes to the wall clock while polling cannot
    // stretch or cut the limit. The probe runs at least once even when the limit is zero.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!probe()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A fixed instant passed to close_lost_sessions as the current time, so record ages, stop times
// and durations below are exact and do not depend on when the test runs.
const Nanos kNow = *parse_rfc3339("2026-03-02T10:00:00+00:00");

// Every session built here started at the same fractional second and holds 300 idle seconds and
// project p1 with no task. Passing std::nullopt as the server id gives a session that never
// reached the server.
state::TimerState session(std::string local_id, std::optional<std::string> server_id = "srv-1") {
    state::TimerState s;
    s.session_id = std::move(server_id);
    s.local_id = std::move(local_id);
    s.started_at_iso = "2026-03-02T09:00:00.500+00:00";
    s.project_id = "p1";
    s.task_id = std::nullopt;
    s.running = true;
    s.idle_seconds_accumulated = 300;
    return s;
}

class LostSessionsTest : public testing_support::StateTest {
protected:
    // Only the store is opened here; the keep-alive test signs in on its own because it starts a
    // real session.
    LostSessionsTest() { open_store(); }

    // Writes a record exactly as a running session would, with its key derived from the session's
    // local id and the given time as its last refresh.
    void put_record(const state::TimerState& s, Nanos last_alive) {
        ASSERT_TRUE(state_.store
                        ->put_setting(timer::session_record_key(*s.local_id),
                                      timer::session_record_text({s, format_rfc3339(last_alive)}))
                        .ok());
    }

    // The records still in the store. A record that was closed or dropped no longer appears here.
    std::vector<storage::Setting> records() {
        return state_.store->settings_with_prefix(timer::kSessionRecordPrefix).value();
    }

    // Finds the session's row among those pending_sessions returns. The result is empty both when
    // no row exists and when the row is not among them, as for the synchronised row in the test
    // below.
    std::optional<storage::PendingSession> pending(const std::string& local_id) {
        const auto rows = state_.store->pending_sessions().value();
        for (const auto& row : rows)
            if (row.local_id == local_id) return row;
        return std::nullopt;
    }
};

// The record text has a fixed key order and writes absent ids as null; it must read back equal.
// Each bad input must be refused: no object, missing keys, a null local id, a fractional or
// out-of-range idle count, and a server id that is not a string.
TEST_F(LostSessionsTest, RecordReadsBackAndRefusesWhatItDidNotWrite) {
    const timer::SessionRecord record{session("l-1", std::nullopt), "2026-03-02T09:59:00+00:00"};
    const std::string text = timer::session_record_text(record);
    EXPECT_EQ(text,
              R"({"local_id":"l-1","server_id":null,"started_at":"2026-03-02T09:00:00.500+00:00","project_id":"p1",)"
              R"("task_id":null,"idle_seconds":300,"last_alive_at":"2026-03-02T09:59:00+00:00"})");
    EXPECT_EQ(timer::read_session_record(text), record);
    for (const char* bad : {"", "[]", "{}", R"({"local_id":null,"server_id":null,"started_at":null,"project_id":null,)"
                                            R"("task_id":null,"idle_seconds":0,"last_alive_at":"x"})",
                            R"({"local_id":"l","server_id":null,"started_at":null,"project_id":null,)"
                            R"("task_id":null,"idle_seconds":1.5,"last_alive_at":"x"})",
                            R"({"local_id":"l","server_id":null,"started_at":null,"project_id":null,)"
                            R"("task_id":null,"idle_seconds":18446744073709551615,"last_alive_at":"x"})",
                            R"({"local_id":"l","server_id":7,"started_at":null,"project_id":null,)"
                            R"("task_id":null,"idle_seconds":0,"last_alive_at":"x"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(timer::read_session_record(bad));
    }
}

// The third argument of close_lost_sessions is 120 s: a record exactly 120 s old stays, and one
// 121 s old is closed. Traced for the 121 s case: stopped at kNow − 121 s, started 3599.5 s before
// kNow, so the span is 3478.5 s, stored as 3478, minus 300 idle gives 3178 active. A last refresh
// in the future is never treated as stale.
TEST_F(LostSessionsTest, StaleRecordsBecomeStopRowsAtTheirLastAliveTime) {
    struct Case {
        const char* what;
        state::TimerState session;
        std::chrono::seconds age;  // since the last refresh
        bool closed;
        std::int64_t duration;  // of the stop row, when closed
        std::int64_t active;
    } cases[] = {
        {"online, long gone", session("online"), 3600s, true, 1799, 1499},
        {"offline, long gone", session("offline", std::nullopt), 3600s, true, 1799, 1499},
        {"just past two periods", session("stale"), 121s, true, 3478, 3178},
        {"exactly two periods", session("fresh-120"), 120s, false, 0, 0},
        {"refreshed lately", session("fresh"), 30s, false, 0, 0},
        {"alive in the future", session("future"), -600s, false, 0, 0},
    };
    // The offline one has its open start row from the failed start.
    ASSERT_TRUE(state_.store->insert_session({"offline", "2026-03-02T09:00:00.500+00:00", std::nullopt, std::nullopt,
                                              "p1", std::nullopt, 0, 0, std::nullopt, std::nullopt})
                    .ok());
    // The loop takes each case by reference, so the rewritten start time is the one the checks
    // below compare against.
    for (auto& c : cases) {
        // An hour and a half ago minus the age: so the long-gone ones ran 1799.5 s.
        if (c.age == 3600s) c.session.started_at_iso = format_rfc3339(kNow - 3600s - 1799500ms);
        put_record(c.session, kNow - c.age);
    }

    // Three records are past the limit: online, offline and stale.
    EXPECT_EQ(timer::close_lost_sessions(*state_.store, kNow, 120s, {}), 3u);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto row = pending(*c.session.local_id);
        const auto key = timer::session_record_key(*c.session.local_id);
        const auto left = records();
        // A closed record must be removed, and a record that is not closed must be kept.
        const bool kept = std::any_of(left.begin(), left.end(), [&](auto& r) { return r.key == key; });
        EXPECT_EQ(kept, !c.closed);
        if (!c.closed) {
            EXPECT_FALSE(row) << "a session that may still run is not closed";
            continue;
        }
        ASSERT_TRUE(row);
        EXPECT_EQ(row->started_at, *c.session.started_at_iso);
        // The stop time is the record's last refresh, not kNow, because nothing shows the session
        // ran past that point.
        EXPECT_EQ(row->stopped_at, format_rfc3339(kNow - c.age));
        EXPECT_EQ(row->duration_seconds, c.duration);
        EXPECT_EQ(row->project_id, "p1");
        EXPECT_EQ(row->task_id, std::nullopt);
        EXPECT_EQ(row->idle_seconds, 300);
        EXPECT_EQ(row->active_seconds, c.active);
        EXPECT_EQ(row->synced_at, std::nullopt);
        // The server id comes from the record, so the offline session's row stays without one.
        EXPECT_EQ(row->server_id, c.session.session_id);
    }
    // Closing a lost session logs its local id and the stop time.
    EXPECT_NE(testing_support::captured_log().find("Session offline was left running by a run that ended; stopped at "),
              std::string::npos);
    // Nothing is closed twice.
    EXPECT_EQ(timer::close_lost_sessions(*state_.store, kNow, 120s, {}), 0u);
}

// Two records an hour old that must not be closed. One belongs to this run's own session, named in
// the fourth argument. The other belongs to a session whose synchronised row already exists.
TEST_F(LostSessionsTest, TheAgentsOwnSessionAndStoppedOnesAreLeftAsTheyAre) {
    put_record(session("own"), kNow - 3600s);
    // Stopped (and shipped) before the run ended, with its record not yet removed.
    storage::PendingSession shipped{"shipped", "2026-03-02T09:00:00+00:00", "2026-03-02T09:10:00+00:00", 600, "p1",
                                    std::nullopt, 0, 600, "2026-03-02T09:10:01+00:00", "srv-9"};
    ASSERT_TRUE(state_.store->insert_session(shipped).ok());
    put_record(session("shipped", "srv-9"), kNow - 3600s);

    // Nothing is closed. The shipped session's record is removed without writing a row, and the
    // own session's record stays.
    EXPECT_EQ(timer::close_lost_sessions(*state_.store, kNow, 120s, {"own"}), 0u);
    const auto left = records();
    // Only the own session's record remains.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].key, timer::session_record_key("own"));
    EXPECT_FALSE(pending("own"));
    EXPECT_FALSE(pending("shipped")) << "the synchronised row was not written again";
}

// Three unusable records: text that is not JSON, a last refresh that does not parse, and a record
// whose key does not match its local id. All are deleted without a row, and a setting outside the
// record prefix stays.
TEST_F(LostSessionsTest, UnreadableRecordsAreDropped) {
    ASSERT_TRUE(state_.store->put_setting("running_session:junk", "{not json").ok());
    auto bad_time = session("bad-time");
    ASSERT_TRUE(state_.store
                    ->put_setting(timer::session_record_key("bad-time"),
                                  timer::session_record_text({bad_time, "yesterday"}))
                    .ok());
    // A record filed under another session's key.
    ASSERT_TRUE(state_.store
                    ->put_setting(timer::session_record_key("elsewhere"),
                                  timer::session_record_text({session("mine"), format_rfc3339(kNow - 1h)}))
                    .ok());
    ASSERT_TRUE(state_.store->put_setting("unrelated", "kept").ok());
    EXPECT_EQ(timer::close_lost_sessions(*state_.store, kNow, 120s, {}), 0u);
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(state_.store->pending_sessions().value().empty());
    // The prefix lookup doubles as an exact lookup here: the unrelated setting must still be
    // there.
    EXPECT_EQ(state_.store->settings_with_prefix("unrelated").value().size(), 1u);
}

// The keep-alive task on a short period: it refreshes the running session's
// record with its idle time, closes records that another run stopped
// refreshing, and never brings back the record of a stopped session.
TEST_F(LostSessionsTest, KeepAliveRefreshesTheRunningRecordAndClosesForsakenOnes) {
    // Signing in is needed so the start below reaches the server and gets a server id.
    sign_in();
    // The short period lets several refreshes happen within the test's waits.
    constexpr auto kPeriod = 100ms;
    const auto started = run(timer::cmd_start_timer(state_, "p1", "t1"));
    // The record's first refresh time, kept so a later rewrite can be told apart from it.
    const auto first = timer::read_session_record(records().at(0).value);
    ASSERT_TRUE(first);
    // Another run's session, not refreshed for an hour.
    put_record(session("forsaken"), kNow - 1h);
    // The idle count is raised only in memory after the record was written, so a record carrying
    // 42 can only come from a refresh of the live state.
    run([](state::AppState& s) -> asio::awaitable<void> {
        auto timer = co_await s.timer.lock();
        timer->idle_seconds_accumulated += 42;
    }(state_));

    // The loop runs on the fixture's worker pool while this thread polls the store.
    rt_.spawn(timer::run_keep_alive_loop(state_, kPeriod));
    // Reads back the record filed under the started session's key, if it is still there.
    const auto own_record = [&]() -> std::optional<timer::SessionRecord> {
        for (const auto& r : records())
            if (r.key == timer::session_record_key(*started.local_id)) return timer::read_session_record(r.value);
        return std::nullopt;
    };
    ASSERT_TRUE(eventually(
        [&] {
            const auto r = own_record();
            // Both conditions are required: a matching idle count alone could come from the first
            // write, and the time must also have moved. Polling continues until the refresh time's
            // text differs, for up to 5 s.
            return r && r->session.idle_seconds_accumulated == 42 && r->last_alive_at != first->last_alive_at;
        },
        5s));
    // The hour-old record of the other run must be turned into a stop row by the same loop.
    ASSERT_TRUE(eventually([&] { return pending("forsaken").has_value(); }, 5s));
    EXPECT_EQ(pending("forsaken")->stopped_at, format_rfc3339(kNow - 1h));

    // Several periods on, the own session is still running and kept.
    std::this_thread::sleep_for(5 * kPeriod);
    // After several periods the running session's record must still be present.
    ASSERT_TRUE(own_record());
    // The running session itself must not have been closed as lost.
    EXPECT_FALSE(pending(*started.local_id));

    // The stop stores a synchronised row and removes the record, while the loop keeps running.
    run(timer::cmd_stop_timer(state_, std::nullopt));
    std::this_thread::sleep_for(5 * kPeriod);
    // Any refresh still in progress must not rewrite the record after the stop removed it.
    EXPECT_TRUE(records().empty()) << "a refresh after the stop must not bring the record back";
    // A second close of the same session would show up here as an unsynchronised row.
    EXPECT_FALSE(pending(*started.local_id)) << "stopped and synchronised, not closed a second time";
}

}  // namespace
