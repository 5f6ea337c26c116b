// One upload pass against the test workspace server, with the local store in
// a real SQLite file: what each row sends, and what the store keeps.
#include "sync/drain.hpp"
#include "sync/upload_loop.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/sync/sync_fixture.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

using namespace std::chrono_literals;
using testing_support::Endpoint;
using testing_support::Failure;

// RFC 3339 in UTC with an optional fraction of 3, 6 or 9 digits, e.g.
// 2024-05-01T09:02:00.123+00:00; a Z suffix or another offset does not match.
const std::regex kRfc3339Utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

class DrainTest : public sync_testing::SyncTest {
protected:
    // Every test starts signed in, so passes have a token to send.
    DrainTest() { sign_in(); }

    // A pass that answers no counts fails the test and reads as zero counts, so the checks after
    // it still run.
    sync_::PassCounts pass() {
        auto counts = run(sync_::upload_pass(state_));
        EXPECT_TRUE(counts.has_value());
        return counts.value_or(sync_::PassCounts{});
    }

    // Targets of the upload requests in the order they arrived.
    std::vector<std::string> upload_targets() {
        std::vector<std::string> out;
        // Only POSTs count, the method of every upload.
        for (const auto& r : server_.requests())
            if (r.method == "POST") out.push_back(r.target);
        return out;
    }
};

TEST_F(DrainTest, EachSessionRowGoesAsItsStopOrAsAOneSessionSyncAndIsMarkedWithItsServerId) {
    struct Case {
        storage::PendingSession row;
        std::string target;
        std::string body;
        std::string marked_server_id;
    };
    // Rows with a server id go to that session's stop endpoint with duration, idle time and stop
    // time; rows without one go to the sync endpoint as a one-element list and are then marked
    // with their local id as server id.
    const std::vector<Case> cases = {
        {sync_testing::stopped_row("a-stop", "srv-7", 120), "/v1/time-sessions/srv-7/stop",
         R"({"duration_seconds":120,"idle_seconds":7,"stopped_at":"2024-05-01T09:02:00+00:00"})", "srv-7"},
        // The server's id stands as one path segment, whatever it holds.
        {sync_testing::stopped_row("b-stop", "../x y", std::nullopt), "/v1/time-sessions/..%2Fx%20y/stop",
         R"({"duration_seconds":null,"idle_seconds":7,"stopped_at":"2024-05-01T09:02:00+00:00"})", "../x y"},
        {sync_testing::stopped_row("c-sync", std::nullopt, 120), "/v1/time-sessions/sync",
         R"({"sessions":[{"duration_seconds":120,"id":"c-sync","is_billable":true,"project_id":"p1",)"
         R"("started_at":"2024-05-01T09:00:00+00:00","stopped_at":"2024-05-01T09:02:00+00:00","task_id":"t1"}]})",
         "c-sync"},
        {sync_testing::stopped_row("d-sync", std::nullopt, std::nullopt), "/v1/time-sessions/sync",
         R"({"sessions":[{"duration_seconds":null,"id":"d-sync","is_billable":true,"project_id":"p1",)"
         R"("started_at":"2024-05-01T09:00:00+00:00","stopped_at":"2024-05-01T09:02:00+00:00","task_id":"t1"}]})",
         "d-sync"},
    };
    for (const auto& c : cases) add_session(c.row);
    // A start that never stopped is no upload yet.
    storage::PendingSession running = sync_testing::stopped_row("e-running", std::nullopt);
    // Clearing stopped_at makes the row a running start, which the pass must skip.
    running.stopped_at.reset();
    add_session(running);

    const auto counts = pass();
    // The count takes the four stopped rows, not the running one.
    EXPECT_EQ(counts.sessions, cases.size());
    EXPECT_EQ(counts.activity, 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row.local_id);
        const auto sent = server_.requests();
        // Requests are matched by body, so their order within the pass is left unchecked.
        const auto it = std::find_if(sent.begin(), sent.end(), [&](const auto& r) { return r.body == c.body; });
        ASSERT_NE(it, sent.end()) << "no request carried " << c.body;
        EXPECT_EQ(it->method, "POST");
        EXPECT_EQ(it->target, c.target);
        EXPECT_EQ(it->header("Content-Type"), "application/json");
        EXPECT_EQ(it->bearer_token(), auth().access_token);
        const auto row = stored_row("sessions", c.row.local_id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->server_id, c.marked_server_id);
        ASSERT_TRUE(row->synced_at);
        // synced_at is the time of marking, in the form kRfc3339Utc accepts.
        EXPECT_TRUE(std::regex_match(*row->synced_at, kRfc3339Utc)) << *row->synced_at;
    }
    EXPECT_EQ(upload_targets().size(), cases.size()) << "one request per row, nothing for the running start";
    EXPECT_FALSE(stored_row("sessions", "e-running")->synced_at);
    const auto log = testing_support::captured_log();
    // Each stop retry logs the server id as stored, not escaped.
    EXPECT_NE(log.find("drain: retrying stop for live session srv-7"), std::string::npos);
    EXPECT_NE(log.find("drain: retrying stop for live session ../x y"), std::string::npos);

    // A second pass over cleared requests shows marked rows are not picked up again.
    server_.clear_requests();
    EXPECT_EQ(pass().sessions, 0u);
    EXPECT_TRUE(upload_targets().empty()) << "synchronised rows are never sent again";
}

TEST_F(DrainTest, ActivityBatchesCarryThePayloadAndOneDeviceIdPerPass) {
    struct Case {
        std::optional<std::string> device_id;
        std::string device_json;
    };
    // Runs once with a device id and once without; signing in again sets it, and the one id serves
    // every batch of the pass.
    for (const Case& c : {Case{"dev-1", "\"dev-1\""}, Case{std::nullopt, "null"}}) {
        SCOPED_TRACE(c.device_json);
        sign_in(c.device_id);
        server_.clear_requests();
        const std::string tag = c.device_id.value_or("none");
        add_batch(sync_testing::batch_row(tag + "-1"));
        // A batch without a session sends session_id null, the other srv-1.
        add_batch(sync_testing::batch_row(tag + "-2", std::nullopt));

        const auto counts = pass();
        EXPECT_EQ(counts.activity, 2u);
        const auto sent = server_.requests_to("/activity/batch");
        ASSERT_EQ(sent.size(), 2u) << "one request per batch";
        // Compared as a set since the two requests may come in either order; keys appear sorted
        // within each body.
        std::set<std::string> bodies;
        for (const auto& r : sent) bodies.insert(r.body);
        EXPECT_EQ(bodies, (std::set<std::string>{
                              R"({"activity_logs":[],"app_usage":[{"app_name":"Editor","duration_seconds":5}],)"
                              R"("device_id":)" + c.device_json + R"(,"session_id":"srv-1"})",
                              R"({"activity_logs":[],"app_usage":[{"app_name":"Editor","duration_seconds":5}],)"
                              R"("device_id":)" + c.device_json + R"(,"session_id":null})"}));
        for (const char* suffix : {"-1", "-2"}) {
            const auto row = stored_row("activity_batches", tag + suffix);
            ASSERT_TRUE(row && row->synced_at);
            EXPECT_TRUE(std::regex_match(*row->synced_at, kRfc3339Utc));
        }
    }
}

TEST_F(DrainTest, AnUnreadableStoredPayloadGoesAsAnEmptyAppUsageAndIsMarked) {
    add_batch(sync_testing::batch_row("broken"));
    // The stored payload is cut off mid-object, so it cannot be parsed.
    raw().exec("UPDATE activity_batches SET payload = '{\"not\": \"an array\"' WHERE local_id = 'broken'");

    EXPECT_EQ(pass().activity, 1u);
    const auto sent = server_.requests_to("/activity/batch");
    ASSERT_EQ(sent.size(), 1u);
    // The unreadable payload becomes an empty app_usage list and the row is still marked.
    EXPECT_EQ(sent[0].body, R"({"activity_logs":[],"app_usage":[],"device_id":"dev-1","session_id":"srv-1"})");
    EXPECT_TRUE(stored_row("activity_batches", "broken")->synced_at);
}

// Every way a call can fail leaves its row pending with one warning, and the
// row goes again on the next pass; the other rows of the pass still go.
TEST_F(DrainTest, AFailedCallLeavesTheRowPendingAndItIsSentAgainNextPass) {
    struct Case {
        std::string name;
        Failure failure;
        std::string error_text;
    };
    // Each case fails both the sync and the batch endpoint the same way; error_text is the tail
    // each warning must carry, and a truncated body reads as a network error with its detail after
    // the colon.
    const std::vector<Case> cases = {
        {"server error", Failure::status(500, "boom"), "server error 500: boom"},
        {"null data", Failure::raw_body(R"({"success":true,"data":null,"error":null})"),
         "server error 200: missing data field"},
        {"no data", Failure::raw_body(R"({"success":true})", 201), "server error 201: missing data field"},
        {"401 after renewal", Failure::status(401), "unauthenticated"},
        {"truncated", Failure::truncated_body(), "network error: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh ids per case keep rows of earlier cases apart from this one's.
        const std::string id = "row-" + std::to_string(++n);
        server_.reset_failures();
        server_.clear_requests();
        add_session(sync_testing::stopped_row(id + "-sync", std::nullopt));
        add_session(sync_testing::stopped_row(id + "-stop", "srv-" + id));
        add_batch(sync_testing::batch_row(id + "-batch"));
        // The stop endpoint keeps working, so the stop row of the same pass ships.
        server_.fail(Endpoint::exact("POST", "/time-sessions/sync"), c.failure);
        server_.fail(Endpoint::exact("POST", "/activity/batch"), c.failure);
        const auto log_before = testing_support::captured_log();

        const auto counts = pass();
        EXPECT_EQ(counts.sessions, 1u) << "the stop call of the same pass went through";
        EXPECT_EQ(counts.activity, 0u);
        EXPECT_FALSE(stored_row("sessions", id + "-sync")->synced_at);
        EXPECT_FALSE(stored_row("activity_batches", id + "-batch")->synced_at);
        EXPECT_TRUE(stored_row("sessions", id + "-stop")->synced_at);
        // Only the log written during this pass is searched.
        const auto log = testing_support::captured_log().substr(log_before.size());
        EXPECT_NE(log.find("session sync failed for " + id + "-sync: " + c.error_text), std::string::npos) << log;
        EXPECT_NE(log.find("activity batch sync failed: " + c.error_text), std::string::npos) << log;

        server_.reset_failures();
        server_.clear_requests();
        // With the failures gone the pending rows ship, while the stop row marked on the first
        // pass is not sent again.
        const auto again = pass();
        EXPECT_EQ(again.sessions, 1u);
        EXPECT_EQ(again.activity, 1u);
        EXPECT_EQ(server_.requests_to("/time-sessions/sync").size(), 1u);
        EXPECT_EQ(server_.requests_to("/time-sessions/srv-" + id + "/stop").size(), 0u);
        EXPECT_TRUE(stored_row("sessions", id + "-sync")->synced_at);
        EXPECT_TRUE(stored_row("activity_batches", id + "-batch")->synced_at);
    }
}

TEST_F(DrainTest, A401IsRenewedOnceAndTheRepeatedCallMarksTheRow) {
    add_batch(sync_testing::batch_row("b1"));
    const auto before = auth();
    // The batch endpoint answers 401 until a token refresh has happened, then accepts.
    server_.fail(Endpoint::exact("POST", "/activity/batch"), Failure::unauthorized_until_refresh());

    EXPECT_EQ(pass().activity, 1u);
    std::vector<std::string> paths;
    for (const auto& r : server_.requests()) paths.push_back(r.path());
    // One renewal between the two attempts and no third attempt.
    EXPECT_EQ(paths, (std::vector<std::string>{"/v1/activity/batch", "/v1/auth/refresh", "/v1/activity/batch"}));
    const auto sent = server_.requests_to("/activity/batch");
    // The repeat carries the same body under the renewed token.
    EXPECT_EQ(sent[0].body, sent[1].body);
    EXPECT_EQ(sent[0].bearer_token(), before.access_token);
    EXPECT_EQ(sent[1].bearer_token(), auth().access_token);
    EXPECT_NE(auth().access_token, before.access_token);
    EXPECT_TRUE(stored_row("activity_batches", "b1")->synced_at);
}

// The server has the row, but the store could not say so: it stays pending
// and goes again, while the pass still counts it as shipped.
TEST_F(DrainTest, AMarkingThatFailsAfterAnAcceptedCallCountsAsShippedAndTheRowGoesAgain) {
    add_session(sync_testing::stopped_row("s1", std::nullopt));
    add_batch(sync_testing::batch_row("b1"));
    // The triggers abort every UPDATE on both tables, so the server accepts both calls but marking
    // either row fails.
    raw().exec("CREATE TRIGGER refuse_session_marks BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'no'); END;"
               "CREATE TRIGGER refuse_batch_marks BEFORE UPDATE ON activity_batches BEGIN SELECT RAISE(ABORT, 'no'); END;");

    const auto counts = pass();
    EXPECT_EQ(counts.sessions, 1u);
    EXPECT_EQ(counts.activity, 1u);
    // accepted() shows the server took both rows although neither is marked.
    EXPECT_EQ(server_.accepted().size(), 2u);
    EXPECT_FALSE(stored_row("sessions", "s1")->synced_at);
    EXPECT_FALSE(stored_row("activity_batches", "b1")->synced_at);

    raw().exec("DROP TRIGGER refuse_session_marks; DROP TRIGGER refuse_batch_marks;");
    server_.clear_requests();
    // Once marking works the rows go again, so the server sees each of them twice.
    EXPECT_EQ(pass().sessions, 1u);
    EXPECT_EQ(server_.requests_to("/time-sessions/sync").size(), 1u);
    EXPECT_EQ(server_.requests_to("/activity/batch").size(), 1u);
    EXPECT_TRUE(stored_row("sessions", "s1")->synced_at);
    EXPECT_TRUE(stored_row("activity_batches", "b1")->synced_at);
}

// A session table that cannot be read ships no session, and the batches
// still go; nothing is logged for the failed read.
TEST_F(DrainTest, AnUnreadableListShipsNothingOfItsHalfAndTheOtherHalfStillRuns) {
    add_session(sync_testing::stopped_row("s1", std::nullopt));
    // A text value in the integer column idle_seconds makes the session list unreadable for the
    // pass.
    raw().exec("UPDATE sessions SET idle_seconds = 'many' WHERE local_id = 's1'");
    add_batch(sync_testing::batch_row("b1"));
    const auto log_before = testing_support::captured_log();

    const auto counts = pass();
    EXPECT_EQ(counts.sessions, 0u);
    EXPECT_EQ(counts.activity, 1u);
    EXPECT_EQ(upload_targets(), (std::vector<std::string>{"/v1/activity/batch"}));
    const auto log = testing_support::captured_log().substr(log_before.size());
    // The failed read leaves no line mentioning sqlite in the log.
    EXPECT_EQ(log.find("sqlite"), std::string::npos) << log;
}

TEST_F(DrainTest, RowsGoOneRequestAtATime) {
    for (const char* id : {"s1", "s2", "s3"}) add_session(sync_testing::stopped_row(id, std::nullopt));
    for (const char* id : {"b1", "b2", "b3"}) add_batch(sync_testing::batch_row(id));
    // Every POST answer is delayed 60 ms; arrivals at least 55 ms apart, 5 ms less for timer
    // slack, show each request waited for the answer before it.
    server_.fail(Endpoint::prefix("POST", "/"), Failure::delay(60ms));

    const auto counts = pass();
    EXPECT_EQ(counts.sessions, 3u);
    EXPECT_EQ(counts.activity, 3u);
    const auto sent = server_.requests();
    ASSERT_EQ(sent.size(), 6u);
    for (std::size_t i = 1; i < sent.size(); ++i)
        EXPECT_GE(sent[i].received_steady - sent[i - 1].received_steady, 55ms)
            << "request " << i << " came before the answer to the one before it";
    // Sessions first, then the batches.
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].path(), i < 3 ? "/v1/time-sessions/sync" : "/v1/activity/batch");
}

TEST_F(DrainTest, SignedOutAPassReadsAndSendsNothing) {
    add_session(sync_testing::stopped_row("s1", std::nullopt));
    // Empty auth signs out: the pass answers no counts and no request reaches the server.
    set_auth({});
    EXPECT_FALSE(run(sync_::upload_pass(state_)).has_value());
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(stored_row("sessions", "s1")->synced_at);
}

}  // namespace
