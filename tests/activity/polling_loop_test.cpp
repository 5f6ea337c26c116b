// The activity task's ticks, driven by the test, against real probe results
// (windows on the test display under openbox) and the real local store, with
// time sessions started and stopped on the loopback workspace server.
#include "activity/persist.hpp"
#include "activity/polling_loop.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <regex>
#include <string>

#include "tests/activity/active_window_print.hpp"
#include "tests/activity/x11_desktop.hpp"
#include "tests/storage/raw_db.hpp"
#include "tests/support/standin_tools.hpp"
#include "tests/support/state_fixture.hpp"
#include "timer/timer.hpp"

namespace {

using namespace std::string_literals;
using activity_test::prop;
using testing_support::ScopedEnv;

class ActivityLoopTest : public testing_support::StateTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(desktop_.ready());
        open_store();
        tools_.install("hyprctl", "", 1);
        tools_.install("swaymsg", "", 1);
        auto signed_in = sign_in();
        signed_in.user = state::UserProfile{"u-1", "ada@example.com", "Ada Lovelace", std::nullopt, std::nullopt};
        set_auth(signed_in);
    }

    void tick(int times = 1) {
        for (int i = 0; i < times; ++i) run(poller_.tick());
    }
    state::TimerState start() { return run(timer::cmd_start_timer(state_, "p-1", "t-1")); }
    state::TimerState stop() { return run(timer::cmd_stop_timer(state_, std::nullopt)); }

    std::vector<storage::PendingActivityBatch> batches() {
        auto rows = state_.store->pending_activity_batches().value();
        // In the order they were written.
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
        return rows;
    }

    void no_window_focused() {
        const std::uint32_t none = 0;
        desktop_.set_property(desktop_.root(), "_NET_ACTIVE_WINDOW", "WINDOW",
                              std::string_view(reinterpret_cast<const char*>(&none), 4), 32);
    }

    testing_support::PrivateBus bus_;
    ScopedEnv bus_address_{"DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str()};
    // The compositors' variables, so that the stand-in tools are asked.
    ScopedEnv hyprland_{"HYPRLAND_INSTANCE_SIGNATURE", "test"};
    ScopedEnv sway_{"SWAYSOCK", "/nonexistent/sway.sock"};
    testing_support::StandinTools tools_;
    activity_test::X11Desktop desktop_;
    activity::ActivityPoller poller_{state_};
};

TEST_F(ActivityLoopTest, OneMinuteInOneWindowIsOneBatchOfSixtySeconds) {
    auto editor = desktop_.open({prop("WM_CLASS", "e\0Editor\0"s), prop("_NET_WM_NAME", "notes.md")});
    const auto session = start();
    ASSERT_TRUE(session.session_id);
    tick(12);
    EXPECT_TRUE(batches().empty());
    auto other = desktop_.open({prop("WM_CLASS", "t\0Term\0"s)});
    tick();

    const auto rows = batches();
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    EXPECT_EQ(row.session_id, session.session_id);
    EXPECT_EQ(row.user_id, "u-1");
    EXPECT_EQ(row.synced_at, std::nullopt);
    EXPECT_TRUE(std::regex_match(row.local_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_TRUE(row.created_at.ends_with("+00:00"));
    ASSERT_EQ(row.payload.size(), 1u);
    const auto& item = row.payload[0];
    EXPECT_EQ(item.at("app_name"), "Editor");
    EXPECT_EQ(item.at("window_title"), "notes.md");
    EXPECT_EQ(item.at("duration_seconds"), 60);
    const auto started = support::time::parse_rfc3339(item.at("started_at").get<std::string>());
    const auto ended = support::time::parse_rfc3339(item.at("ended_at").get<std::string>());
    ASSERT_TRUE(started && ended);
    EXPECT_EQ(*ended - *started, std::chrono::seconds(60));

    // As stored: one object, its eight keys in ascending order, compact.
    storage_testing::RawDb raw(home_.store_path());
    const auto text = raw.text("SELECT payload FROM activity_batches").value();
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\[\{"app_bundle_id":null,"app_name":"Editor","duration_seconds":60,"ended_at":"[^"]+\+00:00",)"
                         R"("is_browser":false,"started_at":"[^"]+\+00:00","url":null,"window_title":"notes.md"\}\])")))
        << text;
    // The end carries the start's fraction digits.
    const auto fraction = [](const std::string& t) { return t.substr(19, t.size() - 25); };
    EXPECT_EQ(fraction(item.at("ended_at")).size(), fraction(item.at("started_at")).size());
    EXPECT_EQ(fraction(item.at("ended_at")), fraction(item.at("started_at")));
}

TEST_F(ActivityLoopTest, TitleChangeClosesTheSegmentAndNoWindowClosesItToo) {
    const std::vector<std::string> props = {prop("WM_CLASS", "e\0Editor\0"s), prop("_NET_WM_NAME", "a.txt")};
    auto editor = desktop_.open(props);
    start();
    tick(2);
    desktop_.set_property(editor.id, "_NET_WM_NAME", "UTF8_STRING", "b.txt");
    tick();  // closes a.txt (10 s), opens b.txt
    // The window manager reports no focused window.
    no_window_focused();
    tick();  // closes b.txt (5 s)
    tick();  // nothing open, nothing found: nothing written
    // A new window of the same application and title takes the focus.
    auto again = desktop_.open({prop("WM_CLASS", "e\0Editor\0"s), prop("_NET_WM_NAME", "b.txt")});
    tick();  // opens b.txt
    no_window_focused();
    tick();

    const auto rows = batches();
    ASSERT_EQ(rows.size(), 3u);
    const std::pair<const char*, int> expected[] = {{"a.txt", 10}, {"b.txt", 5}, {"b.txt", 5}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].payload.at(0).at("app_name"), "Editor");
        EXPECT_EQ(rows[i].payload.at(0).at("window_title"), expected[i].first);
        EXPECT_EQ(rows[i].payload.at(0).at("duration_seconds"), expected[i].second);
    }
}

TEST_F(ActivityLoopTest, StopWritesTheOpenSegmentWithoutSessionIdAndProbesNoMore) {
    no_window_focused();
    start();
    tick();  // the probe runs: X11 has no window, so the Wayland tools are asked
    EXPECT_EQ(tools_.calls("hyprctl").size(), 1u);
    auto editor = desktop_.open({prop("WM_CLASS", "e\0Editor\0"s)});
    tick(3);
    const auto stopped = stop();
    EXPECT_FALSE(stopped.running);
    tools_.forget_calls("hyprctl");
    no_window_focused();
    tick(3);
    EXPECT_TRUE(tools_.calls("hyprctl").empty());
    const auto rows = batches();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].session_id, std::nullopt);
    EXPECT_EQ(rows[0].payload.at(0).at("duration_seconds"), 15);
    EXPECT_EQ(rows[0].payload.at(0).at("window_title"), nullptr);
}

TEST_F(ActivityLoopTest, SignedOutGivesNoUserId) {
    auto editor = desktop_.open({prop("WM_CLASS", "e\0Editor\0"s)});
    start();
    tick();
    set_auth(state::AuthState{});
    no_window_focused();
    tick();
    const auto rows = batches();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].user_id, std::nullopt);
    EXPECT_TRUE(rows[0].session_id);
}

TEST_F(ActivityLoopTest, AFullStoreLosesOnlyThatBatch) {
    auto editor = desktop_.open({prop("WM_CLASS", "e\0Editor\0"s), prop("_NET_WM_NAME", std::string(20000, 'x'))});
    start();
    tick();
    desktop_.set_property(editor.id, "_NET_WM_NAME", "UTF8_STRING", "small");
    {
        // No file may grow, neither the store nor the journal that a write
        // starts with, as on a full disk.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit limit = old;
        limit.rlim_cur = 0;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        auto lost = poller_.open_segment();
        ASSERT_TRUE(lost);
        auto written = run(activity::persist(*lost, state_));
        EXPECT_FALSE(written);
        if (!written) {
            EXPECT_TRUE(written.error().starts_with("sqlite error: ")) << written.error();
        }
        tick();  // the same failure inside the loop: dropped, no crash
        setrlimit(RLIMIT_FSIZE, &old);
    }
    // The stop closes the open segment without asking the display: the window
    // manager, still busy with the focus on a loaded machine, may write the
    // active window back after the test has cleared it, and the segment
    // would then simply go on.
    stop();
    tick();
    const auto rows = batches();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].payload.at(0).at("window_title"), "small");
}

TEST_F(ActivityLoopTest, ATitleOfMegabytesIsStoredCutToTheBound) {
    auto editor = desktop_.open({prop("WM_CLASS", "e\0Editor\0"s)});
    const std::string chunk(64 << 10, 'x');
    for (int i = 0; i < 64; ++i) desktop_.set_property(editor.id, "_NET_WM_NAME", "UTF8_STRING", chunk, 8, /*append=*/true);
    start();
    tick();
    no_window_focused();
    tick();
    const auto rows = batches();
    ASSERT_EQ(rows.size(), 1u);
    const auto& title = rows[0].payload.at(0).at("window_title");
    ASSERT_TRUE(title.is_string());
    EXPECT_EQ(title.get<std::string>().size(), 1024u);
    EXPECT_TRUE(title.get<std::string>() == std::string(1024, 'x'));
}

}  // namespace
