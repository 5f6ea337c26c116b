// The upload loop's schedule with its sleep replaced by one that records the
// wait asked for and returns at once, so the waits of minutes are checked
// without being slept through. The passes are real: test server, SQLite file.
#include "sync/upload_loop.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/sync/sync_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;
using testing_support::Endpoint;
using testing_support::Failure;
using std::chrono::seconds;

// Thrown by the recording sleep to end the loop, which otherwise never returns.
struct LoopStopped : std::runtime_error {
    LoopStopped() : std::runtime_error("loop stopped") {}
};

class UploadLoopTest : public sync_testing::SyncTest {
protected:
    struct Sleep {
        seconds wait;
        std::size_t requests_before;  // requests the server had seen when the sleep began
    };

    // Runs the loop for `sleeps` sleeps; before the k-th sleep returns,
    // `between(k)` may change the world (k counts from 0).
    std::vector<Sleep> run_loop(std::size_t sleeps, std::function<void(std::size_t)> between = {}) {
        std::vector<Sleep> seen;
        sync_::detail::Sleep sleep = [&](seconds wait) -> asio::awaitable<void> {
            seen.push_back({wait, server_.requests().size()});
            if (seen.size() > sleeps) throw LoopStopped();
            if (between) between(seen.size() - 1);
            co_return;
        };
        std::function<state::AppState&()> find_state = [this]() -> state::AppState& { return state_; };
        EXPECT_THROW(run(sync_::detail::upload_loop(find_state, sleep)), LoopStopped);
        seen.pop_back();
        return seen;
    }

    static std::vector<seconds> waits_of(const std::vector<Sleep>& sleeps) {
        std::vector<seconds> out;
        for (const auto& s : sleeps) out.push_back(s.wait);
        return out;
    }
};

const std::vector<seconds> kGrowing = {30s, 60s, 120s, 240s, 300s, 300s, 300s};

TEST(NextUploadWait, DoublesUpToFiveMinutesAndFallsBackAfterAShippingPass) {
    struct Case {
        seconds wait;
        sync_::PassCounts shipped;
        seconds next;
    };
    const Case cases[] = {
        {30s, {0, 0}, 60s},   {120s, {0, 0}, 240s}, {149s, {0, 0}, 298s}, {150s, {0, 0}, 300s},
        {240s, {0, 0}, 300s}, {300s, {0, 0}, 300s}, {300s, {1, 0}, 30s},  {60s, {0, 1}, 30s},
        {30s, {4, 9}, 30s},
    };
    for (const auto& c : cases) EXPECT_EQ(sync_::next_upload_wait(c.wait, c.shipped), c.next) << c.wait.count();
}

TEST_F(UploadLoopTest, TheFirstPassComesAfterThirtySecondsEvenWithRowsPending) {
    sign_in();
    add_session(sync_testing::stopped_row("s1", std::nullopt));
    const auto sleeps = run_loop(2);
    ASSERT_EQ(sleeps.size(), 2u);
    EXPECT_EQ(sleeps[0].wait, 30s);
    EXPECT_EQ(sleeps[0].requests_before, 0u) << "nothing is sent before the first sleep";
    EXPECT_EQ(sleeps[1].requests_before, 1u);
    EXPECT_EQ(sleeps[1].wait, 30s) << "the pass shipped the row";
}

TEST_F(UploadLoopTest, PassesThatShipNothingLetTheWaitGrowToFiveMinutes) {
    struct Case {
        std::string name;
        bool rows_pending;  // pending rows whose every call fails
    };
    for (const Case& c : {Case{"empty store", false}, Case{"every call fails", true}}) {
        SCOPED_TRACE(c.name);
        sign_in();
        server_.reset_failures();
        server_.clear_requests();
        if (c.rows_pending) {
            add_session(sync_testing::stopped_row("s-" + c.name, std::nullopt));
            add_session(sync_testing::stopped_row("t-" + c.name, "srv-1"));
            add_batch(sync_testing::batch_row("b-" + c.name));
            server_.fail(Endpoint::prefix("POST", "/"), Failure::status(503));
        }
        const auto sleeps = run_loop(kGrowing.size());
        EXPECT_EQ(waits_of(sleeps), kGrowing);
        // Each failing pass sent every row again.
        EXPECT_EQ(server_.requests().size(), c.rows_pending ? 3 * kGrowing.size() : 0u);
    }
}

TEST_F(UploadLoopTest, OneAcceptedRowResetsTheWaitAndLogsTheCountsEvenWhenOthersFailed) {
    struct Case {
        std::string name;
        std::string failing_path;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"session accepted", "/activity/batch", "sync: sessions=1 activity=0"},
        {"batch accepted", "/time-sessions/sync", "sync: sessions=0 activity=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in();
        raw().exec("UPDATE sessions SET synced_at = 'earlier'; UPDATE activity_batches SET synced_at = 'earlier';");
        server_.reset_failures();
        server_.fail(Endpoint::exact("POST", c.failing_path), Failure::status(500));
        const auto log_before = testing_support::captured_log();
        // Rows come in while the second wait runs: the first pass finds
        // nothing, the second ships one of them, the third only the failing one.
        const auto sleeps = run_loop(4, [&](std::size_t k) {
            if (k != 1) return;
            add_session(sync_testing::stopped_row("s-" + c.name, std::nullopt));
            add_batch(sync_testing::batch_row("b-" + c.name));
        });
        EXPECT_EQ(waits_of(sleeps), (std::vector<seconds>{30s, 60s, 30s, 60s}));
        const auto log = testing_support::captured_log().substr(log_before.size());
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(log.find("sync: sessions=", log.find(c.line) + 1), std::string::npos) << "only the shipping pass logs";
    }
}

// Signing out does not keep the grown wait: the pass that finds nobody
// signed in sets it back to thirty seconds, so the next sign-in is served
// within thirty seconds, not five minutes.
TEST_F(UploadLoopTest, ASignedOutPassSetsTheGrownWaitBackToThirtySeconds) {
    sign_in();
    const std::size_t grown = 5;  // the empty passes before the fifth sleep has let the wait reach 300 s
    const auto sleeps = run_loop(grown + 2, [&](std::size_t k) {
        if (k == grown - 1) set_auth({});
    });
    EXPECT_EQ(waits_of(sleeps), (std::vector<seconds>{30s, 60s, 120s, 240s, 300s, 30s, 30s}));
    EXPECT_TRUE(server_.requests().empty());
}

// A read would wait out the other connection's exclusive lock for five
// seconds; the whole signed-out run takes far less, so nothing was read.
TEST_F(UploadLoopTest, SignedOutNothingIsReadOrSentAndTheWaitStaysThirtySeconds) {
    set_auth({});
    add_session(sync_testing::stopped_row("s1", std::nullopt));
    auto locker = raw();
    locker.exec("BEGIN EXCLUSIVE");
    const auto began = std::chrono::steady_clock::now();
    const auto sleeps = run_loop(5);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    locker.exec("COMMIT");
    EXPECT_EQ(waits_of(sleeps), (std::vector<seconds>(5, 30s)));
    EXPECT_TRUE(server_.requests().empty());

    // Signing in during a wait: the pass right after it ships the row.
    server_.clear_requests();
    const auto after = run_loop(2, [&](std::size_t k) {
        if (k == 0) sign_in();
    });
    EXPECT_EQ(after[1].requests_before, 1u);
    EXPECT_TRUE(stored_row("sessions", "s1")->synced_at);
}

}  // namespace
