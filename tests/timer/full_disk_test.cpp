// Clocking out while the disk is full: the stop row cannot be written, and
// whatever happens after the space comes back, the server ends with the one
// stop of the session's full duration. The store lives on a tmpfs of its own
// that the test fills and frees; the server is the loopback test server.
#include "tests/support/log_capture.hpp"
#include "tests/support/small_filesystem.hpp"
#include "tests/support/state_fixture.hpp"

#include "support/time.hpp"
#include "sync/upload_loop.hpp"
#include "timer/keep_alive.hpp"
#include "timer/session_record.hpp"
#include "timer/timer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using support::time::format_rfc3339;
using testing_support::Endpoint;
using testing_support::Failure;
using testing_support::SmallFilesystem;

template <class F>
bool eventually(F probe, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!probe()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

constexpr std::int64_t kRanSeconds = 127;
// When the record was last refreshed before the disk filled: a stop made
// from it would claim 50 s.
constexpr auto kLastRefreshAfter = 50s;

class FullDiskTest : public testing_support::StateTest {
protected:
    void SetUp() override {
        if (auto why = SmallFilesystem::unavailable()) GTEST_SKIP() << *why;
        disk_ = std::make_unique<SmallFilesystem>(tmp() / "small", 512 * 1024);
        state_.store = storage::LocalStore::open(disk_->path() / "storage" / "quorvel.db").value();
        sign_in();
    }
    void TearDown() override {
        state_.store.reset();
        disk_.reset();
    }

    // A session that started 127 s ago, whose record was last refreshed 50 s in.
    state::TimerState clock_in() {
        run(timer::cmd_start_timer(state_, "p1", "t1"));
        const auto started = std::chrono::system_clock::now() - std::chrono::seconds(kRanSeconds);
        return run([](state::AppState& s, std::string start, std::string refreshed) -> asio::awaitable<state::TimerState> {
            auto timer = co_await s.timer.lock();
            timer->started_at_iso = start;
            const timer::SessionRecord record{*timer, refreshed};
            (void)s.store->put_setting(timer::session_record_key(*timer->local_id), timer::session_record_text(record));
            co_return *timer;
        }(state_, format_rfc3339(started), format_rfc3339(started + kLastRefreshAfter)));
    }

    bool record_left() { return !state_.store->settings_with_prefix(timer::kSessionRecordPrefix).value().empty(); }

    std::vector<testing_support::RecordedRequest> accepted_stops(const std::string& server_id) {
        std::vector<testing_support::RecordedRequest> out;
        for (auto& r : server_.accepted())
            if (r.path() == "/v1/time-sessions/" + server_id + "/stop") out.push_back(r);
        return out;
    }

    std::unique_ptr<SmallFilesystem> disk_;
};

TEST_F(FullDiskTest, TheServerEndsWithOneStopOfTheFullDuration) {
    struct Case {
        const char* what;
        bool live_stop_refused;    // the server answers the clock-out with 503
        bool upload_while_full;    // an upload pass runs before the space comes back
    } cases[] = {
        {"server up", false, false},
        {"server answering 503", true, false},
        {"server answering 503, back while the disk is still full", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_.reset_failures();
        server_.clear_requests();
        const std::size_t log_before = testing_support::captured_log().size();
        const auto session = clock_in();
        ASSERT_TRUE(session.session_id);
        const std::string stop_path = "/time-sessions/" + *session.session_id + "/stop";

        disk_->fill();
        if (c.live_stop_refused) server_.fail(Endpoint::exact("POST", stop_path), Failure::status(503, "maintenance"));
        run(timer::cmd_stop_timer(state_, std::nullopt));
        const auto live = server_.requests_to(stop_path);
        ASSERT_EQ(live.size(), 1u);
        const std::int64_t full = live[0].json().at("duration_seconds").get<std::int64_t>();
        EXPECT_GE(full, kRanSeconds);

        const std::string log = testing_support::captured_log().substr(log_before);
        EXPECT_NE(log.find("Local session persist failed: "), std::string::npos) << log;
        EXPECT_EQ(log.find("buffered for sync"), std::string::npos) << "nothing was stored:\n" << log;
        EXPECT_NE(log.find("held in memory until the local store can take it"), std::string::npos) << log;

        server_.reset_failures();
        if (c.upload_while_full) {
            ASSERT_TRUE(run(sync_::upload_pass(state_)));
            EXPECT_EQ(accepted_stops(*session.session_id).size(), 1u);
        }

        disk_->free();
        // The keep-alive task, quick: a stale record would be closed within a tick.
        {
            runtime::Runtime keep_alive{1};
            keep_alive.spawn(timer::run_keep_alive_loop(state_, 20ms));
            ASSERT_TRUE(eventually([&] { return !record_left(); }, 30s)) << "the record must go once the row is stored";
        }
        ASSERT_TRUE(run(sync_::upload_pass(state_)));
        ASSERT_TRUE(run(sync_::upload_pass(state_)));

        const auto stops = accepted_stops(*session.session_id);
        ASSERT_EQ(stops.size(), 1u) << "one stop, never a second, shorter one";
        EXPECT_EQ(stops[0].json().at("duration_seconds"), full);
        EXPECT_TRUE(state_.store->pending_sessions().value().empty());
        const std::string after = testing_support::captured_log().substr(log_before);
        EXPECT_EQ(after.find("was left running by a run that ended"), std::string::npos) << after;
    }
}

}  // namespace
