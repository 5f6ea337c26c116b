// The idle watcher's states and reports, with a measurement and a clock the
// test controls and ticks the test drives.
#include "framework/bridge_protocol.hpp"
#include "idle/idle.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/state_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using framework::Json;
using support::time::Nanos;

// One record per emit call, kept so that tests can check both the payload and the exact script
// built from it.
struct Emitted {
    std::string event;
    Json payload;
    // The script the web-view layer runs to hand the event to the page's listeners.
    std::string page_script() const { return framework::detail::event_dispatch_script(event, payload); }
};

// Builds on StateTest, whose sign_in, run, timer, set_auth, state_ and server_ the tests below
// use.
class IdleWatcherTest : public testing_support::StateTest {
protected:
    IdleWatcherTest() {
        // These lambdas capture this, so each tick reads whatever measured_ and now_ hold at that
        // moment.
        io_.idle_seconds = [this] { return measured_; };
        io_.now = [this] { return now_; };
        io_.emit = [this](const std::string& event, Json payload) {
            // Events are logged in timeline_ next to period openings, so that their relative order
            // can be checked.
            timeline_.push_back(event);
            emitted_.push_back({event, std::move(payload)});
        };
        io_.period_opening = [this] { timeline_.push_back("period opening"); };
    }

    void start_session(std::optional<std::string> session_id) {
        run([](state::AppState& s, std::optional<std::string> id) -> asio::awaitable<void> {
            // The timer is cleared before the fields are set, so nothing from an earlier session
            // carries over.
            auto timer = co_await s.timer.lock();
            *timer = {};
            timer->session_id = std::move(id);
            timer->local_id = "local-1";
            timer->running = true;
        }(state_, std::move(session_id)));
    }
    void stop_session() {
        run([](state::AppState& s) -> asio::awaitable<void> {
            auto timer = co_await s.timer.lock();
            *timer = {};
        }(state_));
    }
    // One tick that measures `idle` seconds, `advance` after the previous one.
    void tick(std::uint64_t idle, std::chrono::milliseconds advance = 30s) {
        // The measurement and the clock are set before the watcher runs, so the tick sees both
        // together.
        measured_ = idle;
        now_ += advance;
        run(watcher_.tick(state_, io_));
    }
    // Only requests to /idle-events count as reports.
    std::vector<testing_support::RecordedRequest> reports() { return server_.requests_to("/idle-events"); }

    idle::IdleWatcher watcher_;
    idle::WatcherIo io_;
    std::uint64_t measured_ = 0;
    Nanos now_ = *support::time::parse_rfc3339("2026-12-16T09:00:00+00:00");
    std::vector<Emitted> emitted_;
    std::vector<std::string> timeline_;  // events and period changes, in order
};

TEST_F(IdleWatcherTest, AnIdlePeriodIsAnnouncedCountedAndReportedOnce) {
    sign_in("dev-1");
    start_session("s-1");
    // 899 seconds falls one short of the threshold.
    tick(899);
    EXPECT_TRUE(emitted_.empty()) << "899 seconds are not idle";
    EXPECT_EQ(timer().idle_seconds_accumulated, 0);

    // The clock, at 09:00:30 after the first tick, moves 30.25 s to 09:01:00.25; of that tick, 30
    // whole seconds are counted as idle.
    tick(905, 30'250ms);  // detection at 09:01:00.25
    ASSERT_EQ(emitted_.size(), 1u);
    EXPECT_EQ(emitted_[0].page_script(),
              R"(window.__PELVANE__ && window.__PELVANE__.__dispatch("idle:threshold", )"
              R"({"idle_seconds":905,"triggered_at":"2026-12-16T09:01:00.250+00:00","session_id":"s-1"});)");
    EXPECT_EQ(timer().idle_seconds_accumulated, 30);
    EXPECT_NE(testing_support::captured_log().find("Idle detected after 905s"), std::string::npos);

    // Three further 30 s ticks raise the count from 30 to 120, which is also the total when the
    // period ends.
    for (std::uint64_t idle : {935, 965, 995}) tick(idle);
    EXPECT_EQ(emitted_.size(), 1u) << "no further event while idle";
    EXPECT_EQ(timer().idle_seconds_accumulated, 120);
    EXPECT_TRUE(reports().empty());

    // 09:01:00.25 plus three ticks of 30 s gives 09:02:30.25, and 30.5 s more gives 09:03:00.75.
    tick(3, 30'500ms);  // input again at 09:03:00.75
    ASSERT_EQ(emitted_.size(), 2u);
    EXPECT_EQ(emitted_[1].page_script(),
              R"(window.__PELVANE__ && window.__PELVANE__.__dispatch("idle:resumed", null);)");
    EXPECT_EQ(timer().idle_seconds_accumulated, 120);
    ASSERT_EQ(reports().size(), 1u);
    // Keys ascending; the period starts at the last input (detection minus the idle time).
    EXPECT_EQ(reports()[0].body,
              R"({"device_id":"dev-1","duration_seconds":1025,"ended_at":"2026-12-16T09:03:00.750+00:00",)"
              R"("session_id":"s-1","started_at":"2026-12-16T08:45:55.250+00:00"})");
    EXPECT_TRUE(reports()[0].bearer_token().has_value());

    // Ticks that stay active after the report produce no event and no second post.
    tick(0);
    tick(0);
    EXPECT_EQ(emitted_.size(), 2u);
    EXPECT_EQ(reports().size(), 1u) << "the report is sent once";
}

TEST_F(IdleWatcherTest, ExactlyNineHundredSecondsCountAsIdle) {
    sign_in();
    start_session("s-2");
    // The threshold is inclusive: exactly 900 seconds triggers it.
    tick(900);
    ASSERT_EQ(emitted_.size(), 1u);
    EXPECT_EQ(emitted_[0].payload["idle_seconds"], 900);
}

TEST_F(IdleWatcherTest, ASessionStoppedWhileIdleEndsThePeriodSilently) {
    sign_in();
    start_session("s-3");
    tick(1000);
    ASSERT_EQ(emitted_.size(), 1u);
    stop_session();
    // Stopping while idle produces no idle:resumed event and no report.
    tick(0);
    tick(2000);  // nothing runs: not even measured
    EXPECT_EQ(emitted_.size(), 1u);
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(watcher_.idle());

    start_session("s-4");
    // This first tick of the new session measures 0, so the session starts active and the next
    // tick can cross the threshold again.
    tick(0);
    EXPECT_EQ(emitted_.size(), 1u) << "a new session starts in the active state";
    tick(950);
    ASSERT_EQ(emitted_.size(), 2u);
    EXPECT_EQ(emitted_[1].payload["session_id"], "s-4");
}

// The window gets ready for the prompt's blur before the page hears of the
// period: once per period, however the one before ended.
TEST_F(IdleWatcherTest, EachPeriodIsAnnouncedToTheWindowBeforeThePage) {
    sign_in();
    start_session("s-7");
    // Ticks 950 and 980 open a single period; tick 2 resumes it; tick 900 opens a second one,
    // which the stop ends without idle:resumed; s-8 then opens a third.
    tick(950);
    tick(980);
    tick(2);  // ended by input
    tick(900);
    stop_session();
    tick(0);
    start_session("s-8");
    tick(950);
    const std::vector<std::string> expected = {"period opening", "idle:threshold", "idle:resumed",
                                               "period opening", "idle:threshold", "period opening",
                                               "idle:threshold"};
    EXPECT_EQ(timeline_, expected);
}

TEST_F(IdleWatcherTest, AnOfflineSessionHasNullIds) {
    // With no device, the report's device_id must be null as well.
    sign_in(std::nullopt);
    start_session(std::nullopt);
    tick(1200);
    tick(1);
    ASSERT_EQ(emitted_.size(), 2u);
    EXPECT_TRUE(emitted_[0].payload["session_id"].is_null());
    ASSERT_EQ(reports().size(), 1u);
    const auto body = reports()[0].json();
    EXPECT_TRUE(body["session_id"].is_null());
    EXPECT_TRUE(body["device_id"].is_null());
}

TEST_F(IdleWatcherTest, AReportTheServerRefusesIsLoggedAndDropped) {
    auto signed_in = sign_in();
    // A refresh token the server rejects and revoked access tokens together make the post fail as
    // unauthenticated.
    signed_in.refresh_token = "not-a-refresh-token";
    set_auth(signed_in);
    server_.revoke_access_tokens();
    start_session("s-5");
    tick(901);
    tick(0);
    EXPECT_NE(testing_support::captured_log().find("idle event post failed: unauthenticated"), std::string::npos);
    // The refused attempt still reaches the server once.
    EXPECT_EQ(reports().size(), 1u);
    tick(0);
    EXPECT_EQ(reports().size(), 1u) << "never retried";
}

TEST_F(IdleWatcherTest, ANegativeSpanReportsZeroSeconds) {
    sign_in();
    start_session("s-6");
    tick(900);
    // The end falls 1000 s before detection, and so before a start 900 s earlier still; the
    // negative span is reported as 0.
    tick(0, -1000s);  // the wall clock was set back during the period
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].json()["duration_seconds"], 0);
}

}  // namespace
