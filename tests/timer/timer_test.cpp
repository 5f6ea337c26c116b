// Clocking in and out against the test workspace server over loopback, with
// a real SQLite file and token files in a temporary folder.
#include "tests/support/log_capture.hpp"
#include "tests/support/state_fixture.hpp"
#include "timer/timer.hpp"

#include "support/time.hpp"
#include "timer/session_record.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <future>
#include <iterator>
#include <regex>

namespace {

using namespace std::chrono_literals;
using testing_support::Endpoint;
using testing_support::Failure;
using testing_support::WorkspaceServer;

// Every test starts with an open store and a signed-in device, so starts go to the server unless a
// failure is injected.
class TimerTest : public testing_support::StateTest {
protected:
    TimerTest() {
        open_store();
        sign_in();
    }

    // Adds idle time through the same lock the timer commands use. It runs through run(), so it
    // completes before the next step.
    asio::awaitable<void> add_idle(std::int64_t seconds) {
        auto timer = co_await state_.timer.lock();
        timer->idle_seconds_accumulated += seconds;
    }

    // The default project and task are the ones the start and stop checks below expect.
    state::TimerState start(std::optional<std::string> project = "p1", std::optional<std::string> task = "t1") {
        return run(timer::cmd_start_timer(state_, std::move(project), std::move(task)));
    }
    state::TimerState stop(std::optional<std::string> notes = std::nullopt) {
        return run(timer::cmd_stop_timer(state_, std::move(notes)));
    }

    // Every session row, synchronised or not.
    std::vector<storage::PendingSession> all_rows() {
        // Reads the sessions table over a second connection to the same file. This also returns
        // synchronised rows, which the store's pending_sessions leaves out.
        std::vector<storage::PendingSession> rows;
        sqlite3* db = nullptr;
        sqlite3_open(home_.store_path().c_str(), &db);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT local_id, started_at, stopped_at, duration_seconds, project_id, task_id, "
                           "idle_seconds, active_seconds, synced_at, server_id FROM sessions",
                           -1, &st, nullptr);
        // An SQL NULL becomes std::nullopt, so optional columns stay distinguishable from empty
        // text.
        const auto text = [&](int i) -> std::optional<std::string> {
            if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
            return reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        };
        // As with text, but for integer columns such as the duration, which stays empty on an
        // unfinished row.
        const auto integer = [&](int i) -> std::optional<std::int64_t> {
            if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
            return sqlite3_column_int64(st, i);
        };
        // The braced list fills PendingSession positionally, so the SELECT column order must match
        // its field order. Local id, start time, idle and active seconds are dereferenced because
        // every row is expected to have them.
        while (sqlite3_step(st) == SQLITE_ROW)
            rows.push_back({*text(0), *text(1), text(2), integer(3), text(4), text(5), *integer(6), *integer(7),
                            text(8), text(9)});
        // The statement is finalised before the connection closes.
        sqlite3_finalize(st);
        sqlite3_close(db);
        return rows;
    }

};

// Accepts only the +00:00 offset and no fraction or one of exactly 3, 6 or 9 digits; a trailing Z
// does not match.
const std::regex kRfc3339Utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

// An online start takes its id and start time from the server. A row is written only at the stop,
// so the table stays empty.
TEST_F(TimerTest, OnlineStartKeepsTheServersIdAndStartTimeAndWritesNoRow) {
    const auto state = start();
    auto sent = server_.requests_to("/time-sessions/start");
    ASSERT_EQ(sent.size(), 1u);
    // Keys in ascending order, compact.
    std::smatch m;
    // The request body must be compact JSON with keys in ascending order. The capture group holds
    // the start time, checked against the UTC pattern.
    ASSERT_TRUE(std::regex_match(sent[0].body, m,
                                 std::regex(R"re(\{"device_id":"dev-1","project_id":"p1","started_at":"([^"]+)","task_id":"t1"\})re")))
        << sent[0].body;
    EXPECT_TRUE(std::regex_match(m[1].str(), kRfc3339Utc)) << m[1];
    // The start is sent with the access token currently held in the auth state.
    EXPECT_EQ(sent[0].bearer_token(), run([&]() -> asio::awaitable<std::optional<std::string>> {
                  co_return (co_await state_.auth.lock())->access_token;
              }()));

    ASSERT_TRUE(state.session_id);
    EXPECT_TRUE(state.running);
    ASSERT_TRUE(state.local_id);
    // The local id is generated on the device and must be 36 characters long.
    EXPECT_EQ(state.local_id->size(), 36u);
    EXPECT_EQ(state.project_id, "p1");
    EXPECT_EQ(state.task_id, "t1");
    EXPECT_EQ(state.idle_seconds_accumulated, 0);
    EXPECT_TRUE(all_rows().empty());
    // The current-timer query returns the same state the start returned.
    EXPECT_EQ(run(timer::cmd_get_current_timer(state_)), state);
}

// The JSON form always carries all seven keys, writes unset ones as null and passes a negative
// idle count through unchanged.
TEST_F(TimerTest, TimerStateJsonHasSevenKeysInOrder) {
    state::TimerState s;
    EXPECT_EQ(timer::to_json(s).dump(),
              R"({"session_id":null,"local_id":null,"started_at_iso":null,"project_id":null,"task_id":null,"running":false,"idle_seconds_accumulated":0})");
    s.session_id = "s";
    s.running = true;
    s.idle_seconds_accumulated = -3;
    EXPECT_EQ(timer::to_json(s).dump(),
              R"({"session_id":"s","local_id":null,"started_at_iso":null,"project_id":null,"task_id":null,"running":true,"idle_seconds_accumulated":-3})");
}

// One start failure, together with the reason the fallback warning must quote.
struct FailedStartCase {
    const char* what;
    Failure failure;
    const char* reason;  // what the warning carries
};

// Each case makes the start fail, whether by server error, by a start time given under both keys,
// or by a missing id. The session must still run locally, with an open row holding the start time,
// the task and no project or server id.
TEST_F(TimerTest, FailedStartRunsLocallyWithAnOfflineRow) {
    const FailedStartCase cases[] = {
        {"server error", Failure::status(500, "boom"), "server error 500: boom"},
        {"both start keys", Failure::raw_body(R"({"data":{"id":"s1","startedAt":"a","started_at":"b"}})"),
         "json error: duplicate field `startedAt`"},
        {"no id", Failure::raw_body(R"({"data":{"startedAt":"a"}})"), "json error: missing field `id`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_.reset_failures();
        server_.fail(Endpoint::exact("POST", "/time-sessions/start"), c.failure);
        const auto state = start(std::nullopt, "t9");
        EXPECT_TRUE(state.running);
        EXPECT_FALSE(state.session_id);
        const auto rows = all_rows();
        const auto row = std::find_if(rows.begin(), rows.end(), [&](auto& r) { return r.local_id == *state.local_id; });
        ASSERT_NE(row, rows.end());
        EXPECT_EQ(row->started_at, *state.started_at_iso);
        EXPECT_FALSE(row->stopped_at);
        EXPECT_FALSE(row->duration_seconds);
        EXPECT_FALSE(row->project_id);
        EXPECT_EQ(row->task_id, "t9");
        EXPECT_EQ(row->idle_seconds, 0);
        EXPECT_FALSE(row->server_id);
        // Held in a variable: the loop would otherwise walk a vector freed with its temporary result.
        const auto pending_rows = state_.store->pending_sessions().value();
        // An open row with no stop must not be among the sessions waiting to be shipped.
        for (const auto& pending : pending_rows)
            EXPECT_NE(pending.local_id, *state.local_id) << "a running start is not shipped";
        // The warning is logged at WARN level from the timer module with its source path.
        EXPECT_NE(testing_support::captured_log().find(std::string("WARN [quorvel_desktop_lib::timer] src/timer/timer.cpp:")),
                  std::string::npos);
        // The reason text depends on the failure: the status and body, or the JSON error.
        EXPECT_NE(testing_support::captured_log().find(std::string("Online start failed (") + c.reason),
                  std::string::npos);
        // Stopping here matters: otherwise the next case's start would first stop this session,
        // adding a stop row.
        stop();
    }
}

// Without tokens the start sends nothing and logs "not signed in". The stop resets the state,
// drops the notes and only stores one unsynchronised row with no server id.
TEST_F(TimerTest, SignedOutStartSendsNothingAndItsStopOnlyStores) {
    set_auth(state::AuthState{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "dev-1"});
    server_.clear_requests();
    const auto state = start();
    EXPECT_TRUE(state.running);
    EXPECT_FALSE(state.session_id);
    EXPECT_NE(testing_support::captured_log().find("Online start failed (not signed in); recording locally for later sync."),
              std::string::npos);
    const auto after = stop("dropped notes");
    EXPECT_EQ(after, state::TimerState{});
    EXPECT_TRUE(server_.requests().empty());
    const auto rows = all_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].stopped_at);
    EXPECT_FALSE(rows[0].server_id);
    EXPECT_EQ(state_.store->pending_sessions().value().size(), 1u);
}

// The stop body holds the duration, the idle time, the notes trimmed at both ends with the inner
// tab kept and escaped, and the stop time, keys in ascending order. The stored row mirrors the
// body and is marked synced.
TEST_F(TimerTest, OnlineStopSendsItsBodyAndMarksTheRowSynced) {
    const auto started = start();
    run(add_idle(2));
    const auto after = stop("  fixed the\tbuild \n");
    EXPECT_EQ(after, state::TimerState{});

    auto sent = server_.requests_to("/time-sessions/" + *started.session_id + "/stop");
    ASSERT_EQ(sent.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        sent[0].body, m,
        std::regex(R"re(\{"duration_seconds":(\d+),"idle_seconds":2,"notes":"fixed the\\tbuild","stopped_at":"([^"]+)"\})re")))
        << sent[0].body;
    EXPECT_TRUE(std::regex_match(m[2].str(), kRfc3339Utc));

    const auto rows = all_rows();
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    EXPECT_EQ(row.local_id, *started.local_id);
    EXPECT_EQ(row.started_at, *started.started_at_iso);
    EXPECT_EQ(row.stopped_at, m[2].str());
    EXPECT_EQ(row.duration_seconds, std::stoll(m[1].str()));
    EXPECT_EQ(row.project_id, "p1");
    EXPECT_EQ(row.task_id, "t1");
    EXPECT_EQ(row.idle_seconds, 2);
    // Active time is the duration minus idle, never below zero.
    EXPECT_EQ(row.active_seconds, std::max<std::int64_t>(*row.duration_seconds - 2, 0));
    EXPECT_EQ(row.server_id, started.session_id);
    // A synced time is set only because the server accepted the stop.
    ASSERT_TRUE(row.synced_at);
    EXPECT_TRUE(std::regex_match(*row.synced_at, kRfc3339Utc));
    EXPECT_NE(testing_support::captured_log().find("Session " + *started.session_id + " stopped and synced."),
              std::string::npos);
}

// Notes made only of whitespace, ASCII or Unicode spaces such as no-break and ideographic space,
// count as empty, and the key is left out of the body.
TEST_F(TimerTest, NotesOfOnlyBlanksLeaveNotesOut) {
    for (const char* notes : {" \n\t ", "\u00a0\u2003\u3000"}) {
        const auto started = start();
        stop(notes);
        auto sent = server_.requests_to("/time-sessions/" + *started.session_id + "/stop");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_FALSE(sent[0].json().contains("notes")) << sent[0].body;
    }
}

// The prefix failure covers every POST under /time-sessions/, including this stop. The state is
// still reset, and the row waits unsynchronised with the server id kept, so a later upload can
// send it.
TEST_F(TimerTest, FailedLiveStopLeavesThePendingRowAndResetsAnyway) {
    const auto started = start();
    server_.fail(Endpoint::prefix("POST", "/time-sessions/"), Failure::status(503));
    const auto after = stop("lost");
    EXPECT_EQ(after, state::TimerState{});
    const auto pending = state_.store->pending_sessions().value();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].server_id, started.session_id);
    EXPECT_FALSE(pending[0].synced_at);
    EXPECT_NE(testing_support::captured_log().find("Live stop failed (server error 503: 503 Service Unavailable); session "
                                          "buffered for sync."),
              std::string::npos);
}

// A start time that cannot be parsed, or one that lies after now, gives duration 0. Idle above a
// short duration gives active 0, not a negative value. In every case the idle count is sent
// unchanged.
TEST_F(TimerTest, DurationIsZeroForAnUnreadableOrFutureStartAndIdleCapsActiveTime) {
    struct Case {
        const char* what;
        std::string started_at;
        std::int64_t idle;
    } cases[] = {
        {"not RFC 3339", "yesterday at noon", 0},
        {"server clock ahead", "2999-01-01T00:00:00+00:00", 0},
        // Within reach of the clock: the span itself comes out negative.
        {"server clock minutes ahead",
         support::time::format_rfc3339(std::chrono::system_clock::now() + std::chrono::minutes(10)), 0},
        {"idle above duration", "", 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_.reset_failures();
        // An empty start time keeps the server's normal answer; times(1) replaces only the next
        // start response.
        if (!c.started_at.empty())
            server_.fail(Endpoint::exact("POST", "/time-sessions/start"),
                         Failure::raw_body(nlohmann::json{{"data", {{"id", "s-odd"}, {"startedAt", c.started_at}}}}.dump())
                             .times(1));
        const auto started = start();
        if (!c.started_at.empty()) {
            EXPECT_EQ(started.started_at_iso, c.started_at);
        }
        run(add_idle(c.idle));
        server_.clear_requests();
        stop();
        const auto rows = all_rows();
        const auto row = std::find_if(rows.begin(), rows.end(), [&](auto& r) { return r.local_id == *started.local_id; });
        ASSERT_NE(row, rows.end());
        // The start time is stored as the server sent it, even when it cannot be read.
        EXPECT_EQ(row->started_at, *started.started_at_iso) << "stored as received";
        EXPECT_EQ(row->idle_seconds, c.idle);
        EXPECT_EQ(row->active_seconds, 0);
        if (!c.started_at.empty()) {
            EXPECT_EQ(row->duration_seconds, 0);
        }
        auto sent = server_.requests_to("/time-sessions/" + *started.session_id + "/stop");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].json()["idle_seconds"], c.idle);
    }
}

// With no session running, the stop returns the empty state and neither sends a request nor writes
// a row.
TEST_F(TimerTest, StopWithNothingRunningDoesNothing) {
    server_.clear_requests();
    EXPECT_EQ(stop("notes"), state::TimerState{});
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(all_rows().empty());
}

// A second start first stops the running session online, so its row is stored and synced. The new
// session then runs with no row of its own yet.
TEST_F(TimerTest, StartWhileRunningStopsAndStoresTheRunningSessionFirst) {
    const auto first = start("p1", "t1");
    const auto second = start("p2", "t2");
    EXPECT_NE(first.local_id, second.local_id);
    EXPECT_NE(first.session_id, second.session_id);
    EXPECT_EQ(server_.requests_to("/time-sessions/" + *first.session_id + "/stop").size(), 1u);
    const auto rows = all_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].local_id, *first.local_id);
    EXPECT_TRUE(rows[0].synced_at);
    EXPECT_EQ(run(timer::cmd_get_current_timer(state_)).project_id, "p2");
}

// The server's id may hold slashes and query characters. Each one is percent-encoded, so the id
// stays a single path segment after the /v1 prefix.
TEST_F(TimerTest, ServerIdIsOneEncodedPathSegment) {
    server_.fail(Endpoint::exact("POST", "/time-sessions/start"),
                 Failure::raw_body(R"({"data":{"id":"../../auth/logout?x=1","startedAt":"2026-01-01T00:00:00Z"}})").times(1));
    start();
    server_.clear_requests();
    stop();
    const auto sent = server_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/v1/time-sessions/..%2F..%2Fauth%2Flogout%3Fx%3D1/stop");
}

// ---- the stop's duration ----

TEST_F(TimerTest, StopOfASessionThatStartedAnHourAgoSendsAndStoresAboutAnHour) {
    // The server reports a start an hour before now, so the duration is measured from the server's
    // time, not from when the request was made.
    server_.set_start_offset(-3600s);
    const auto started = start();
    const auto start_time = support::time::parse_rfc3339(*started.started_at_iso);
    ASSERT_TRUE(start_time) << *started.started_at_iso;
    EXPECT_NEAR(std::chrono::duration<double>(std::chrono::system_clock::now() - *start_time).count(), 3600, 5);
    run(add_idle(600));
    stop();

    auto sent = server_.requests_to("/time-sessions/" + *started.session_id + "/stop");
    ASSERT_EQ(sent.size(), 1u);
    // The bounds allow a few seconds for the test itself; the row must hold the same value as the
    // body, and active equals duration minus the 600 idle seconds.
    const std::int64_t duration = sent[0].json()["duration_seconds"];
    EXPECT_GE(duration, 3600);
    EXPECT_LE(duration, 3605);
    const auto rows = all_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].duration_seconds, duration);
    EXPECT_EQ(rows[0].idle_seconds, 600);
    EXPECT_EQ(rows[0].active_seconds, duration - 600);
}

// Each start time parses, but its span to now does not fit the clock's duration type. The stop
// still goes out with duration 0, and the row keeps the start text as received, with active 0
// despite 5 idle seconds.
TEST_F(TimerTest, StartTimesBeyondWhatTheClockSpansGiveDurationZero) {
    // Each reads as RFC 3339; none lies within a span of now that the clock holds.
    for (const char* started_at : {"1700-01-01T00:00:00+00:00", "1677-09-21T00:12:44+00:00",
                                   "0001-01-01T00:00:00+00:00", "9999-12-31T23:59:59+00:00"}) {
        SCOPED_TRACE(started_at);
        server_.fail(Endpoint::exact("POST", "/time-sessions/start"),
                     Failure::raw_body(nlohmann::json{{"data", {{"id", "s-old"}, {"startedAt", started_at}}}}.dump())
                         .times(1));
        const auto started = start();
        run(add_idle(5));
        server_.clear_requests();
        stop();
        const auto sent = server_.requests_to("/time-sessions/s-old/stop");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].json()["duration_seconds"], 0);
        const auto rows = all_rows();
        const auto row = std::find_if(rows.begin(), rows.end(), [&](auto& r) { return r.local_id == *started.local_id; });
        ASSERT_NE(row, rows.end());
        EXPECT_EQ(row->started_at, started_at);
        EXPECT_EQ(row->duration_seconds, 0);
        EXPECT_EQ(row->active_seconds, 0);
    }
}

// ---- overlapping stop and start ----

TEST_F(TimerTest, StopWhoseServerCallOutlastsANewStartLeavesTheNewSessionRunning) {
    // The first session's stop path is the one that gets delayed.
    const auto first = start("p1", "t1");
    const std::string first_stop = "/time-sessions/" + *first.session_id + "/stop";
    // The page's stop hangs on the server; the start that follows stops the
    // same session once more (that stop goes through) and starts its own.
    server_.fail(Endpoint::exact("POST", first_stop), Failure::delay(1500ms).times(1));
    // The promise carries the slow stop's result out of the coroutine. It lives on the test's
    // stack until get() below, which the coroutine finishes before.
    std::promise<state::TimerState> stalled;
    auto stalled_answer = stalled.get_future();
    // The stop runs on the worker pool, so this thread can start a new session while the stop
    // waits on the server.
    rt_.spawn([](state::AppState& s, std::promise<state::TimerState>& out) -> asio::awaitable<void> {
        auto after = co_await timer::cmd_stop_timer(s, std::string("slow"));
        out.set_value(std::move(after));
    }(state_, stalled));
    // Waiting for the request ensures the slow stop has already read the running session before
    // the second start begins.
    ASSERT_TRUE(server_.wait_for_requests(first_stop, 1, 5s));

    // This start stops the first session once more and starts its own while the slow stop is still
    // waiting.
    const auto second = start("p2", "t2");
    ASSERT_TRUE(second.running);
    ASSERT_NE(second.local_id, first.local_id);
    ASSERT_EQ(stalled_answer.wait_for(10s), std::future_status::ready);
    // When the slow stop returns, it must report the state it finds, the second session, instead
    // of the empty state.
    EXPECT_EQ(stalled_answer.get(), second) << "the slow stop answers the state as it finds it";

    // The slow stop must not reset the session started after it.
    EXPECT_EQ(timer(), second) << "the slow stop must not wipe the session started meanwhile";
    // Two stops reached the first session, the slow one and the one made by the second start.
    EXPECT_EQ(server_.requests_to(first_stop).size(), 2u);
    EXPECT_TRUE(server_.requests_to("/time-sessions/" + *second.session_id + "/stop").empty());
    // Its record stays too, so that a crash now would not lose it.
    const auto records = state_.store->settings_with_prefix(timer::kSessionRecordPrefix).value();
    // Only the new session's record remains; the first session's record went with its stop.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].key, timer::session_record_key(*second.local_id));
    // Stopping it later works as usual.
    EXPECT_EQ(stop(), state::TimerState{});
    // The later stop reaches the second session's stop path exactly once.
    EXPECT_EQ(server_.requests_to("/time-sessions/" + *second.session_id + "/stop").size(), 1u);
}

// ---- the running session's record ----

TEST_F(TimerTest, RunningSessionKeepsARecordInTheStoreUntilItsStop) {
    // Online, offline and failed-live-stop starts all keep one record while running, and each
    // loses it at the stop.
    struct Case {
        const char* what;
        std::optional<Failure> start_failure;
        std::optional<Failure> stop_failure;
    } cases[] = {
        {"online", std::nullopt, std::nullopt},
        {"offline", Failure::status(500), std::nullopt},
        {"online, live stop fails", std::nullopt, Failure::status(503)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_.reset_failures();
        if (c.start_failure) server_.fail(Endpoint::exact("POST", "/time-sessions/start"), *c.start_failure);
        // Taken before the start, as the lower bound for the record's refresh time.
        const auto before = std::chrono::system_clock::now();
        const auto started = start("p1", std::nullopt);
        auto records = state_.store->settings_with_prefix(timer::kSessionRecordPrefix).value();
        ASSERT_EQ(records.size(), 1u);
        // The record key is the prefix followed by the local id.
        EXPECT_EQ(records[0].key, "running_session:" + *started.local_id);
        const auto record = timer::read_session_record(records[0].value);
        ASSERT_TRUE(record) << records[0].value;
        // The record holds the same session state the start returned.
        EXPECT_EQ(record->session, started);
        const auto alive = support::time::parse_rfc3339(record->last_alive_at);
        ASSERT_TRUE(alive);
        // The bound is truncated to whole seconds, since the stored time may have no fraction and
        // would otherwise read as earlier than the bound.
        EXPECT_GE(*alive, std::chrono::time_point_cast<std::chrono::seconds>(before));
        EXPECT_TRUE(std::regex_match(record->last_alive_at, kRfc3339Utc)) << record->last_alive_at;

        // The failure covers the stop, so the third case stores an unsynchronised row instead of a
        // synced one.
        if (c.stop_failure) server_.fail(Endpoint::prefix("POST", "/time-sessions/"), *c.stop_failure);
        stop();
        // In every case the record goes once the stop row is written, including when the live stop
        // failed.
        EXPECT_TRUE(state_.store->settings_with_prefix(timer::kSessionRecordPrefix).value().empty())
            << "the stop row holds the session now";
    }
}

}  // namespace
