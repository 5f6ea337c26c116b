// The shipped agent with its own page, driven as a user would: pointer and
// keyboard events through the X server (XTEST, via xdotool), checked on what
// the window shows, the requests the workspace server received and the files
// the core keeps.
#include "tests/app/agent_fixture.hpp"
#include "tests/support/workspace_server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace {

using namespace std::chrono_literals;
using testing_support::AgentProcess;
using testing_support::eventually;

const nlohmann::json kUser = {{"id", "u1"}, {"email", "ada@example.com"}, {"full_name", "Ada Lovelace"},
                              {"avatar_url", nullptr}, {"timezone", nullptr}};
const nlohmann::json kWorkspace = {{"id", "w1"}, {"name", "Engines"}, {"slug", "e"}, {"role", "member"},
                                   {"plan", nullptr}};

// Colours of the page that tell its views apart.
constexpr std::uint32_t kLogoSquare = 0x6366f1;   // the sign-in logo (brand-500)
constexpr std::uint32_t kErrorText = 0xfca5a5;    // the sign-in error line (red-300)
constexpr std::uint32_t kClockInButton = 0x4f46e5;  // brand-600, and at half opacity when disabled
constexpr std::uint32_t kClockInDisabled = 0x28267e;
constexpr std::uint32_t kClockOutButton = 0xdc2626;  // red-600
constexpr std::uint32_t kProductiveText = 0x34d399;  // emerald-400, only on a listed session's card

struct Box {
    int left = 0, top = 0, right = -1, bottom = -1;
};

// The session a "POST /v1/time-sessions/{id}/stop" names; none for any other request.
std::optional<std::string> stopped_session(const testing_support::RecordedRequest& r) {
    constexpr std::string_view prefix = "/v1/time-sessions/", suffix = "/stop";
    const std::string path = r.path();
    if (r.method != "POST" || !path.starts_with(prefix) || !path.ends_with(suffix)) return std::nullopt;
    return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
}

// The stored sessions, as the core left them.
struct StoredSession {
    std::optional<std::string> project_id, task_id, stopped_at, synced_at, server_id;
};

std::vector<StoredSession> stored_sessions(const std::filesystem::path& file) {
    std::vector<StoredSession> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT project_id, task_id, stopped_at, synced_at, server_id FROM sessions", -1, &st,
                           nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db);
    } else {
        auto text = [&](int i) -> std::optional<std::string> {
            if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
            return reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        };
        while (sqlite3_step(st) == SQLITE_ROW) out.push_back({text(0), text(1), text(2), text(3), text(4)});
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

bool near(std::uint32_t a, std::uint32_t b, int tolerance) {
    for (int shift : {16, 8, 0}) {
        const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (d > tolerance || d < -tolerance) return false;
    }
    return true;
}

class ShippedPage : public testing_support::AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        server_.add_account("ada@example.com", "pw", kUser, kWorkspace);
        start_window_manager();
    }

    // Pixels of the window close to `colour`.
    int count(std::uint32_t colour, int tolerance = 6) {
        int w = 0, h = 0;
        const auto px = x11_.pixels(window_, w, h);
        int n = 0;
        for (auto p : px) n += near(p, colour, tolerance);
        return n;
    }

    // The smallest box around the window's pixels close to `colour`.
    Box bounds(std::uint32_t colour, int tolerance = 6) {
        int w = 0, h = 0;
        const auto px = x11_.pixels(window_, w, h);
        Box box{w, h, -1, -1};
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (near(px[static_cast<std::size_t>(y * w + x)], colour, tolerance)) {
                    box.left = std::min(box.left, x);
                    box.top = std::min(box.top, y);
                    box.right = std::max(box.right, x);
                    box.bottom = std::max(box.bottom, y);
                }
        return box;
    }

    // The most frequent colours of the window, for failure messages.
    std::string colours() {
        int w = 0, h = 0;
        std::map<std::uint32_t, int> n;
        for (auto p : x11_.pixels(window_, w, h)) ++n[p];
        std::vector<std::pair<int, std::uint32_t>> top;
        for (auto [c, k] : n) top.emplace_back(k, c);
        std::sort(top.rbegin(), top.rend());
        std::string out = std::to_string(w) + "x" + std::to_string(h) + ":";
        char buf[32];
        for (std::size_t i = 0; i < top.size() && i < 8; ++i) {
            std::snprintf(buf, sizeof buf, " %06x*%d", top[i].second, top[i].first);
            out += buf;
        }
        return out + "\n";
    }

    bool shows_sign_in() { return count(kLogoSquare, 3) > 1500; }
    bool shows_tracker() {
        return !shows_sign_in() && count(kClockInButton, 8) + count(kClockInDisabled, 10) > 8000;
    }
    // Projects loaded and nothing running: Clock In is enabled.
    bool can_clock_in() { return !shows_sign_in() && count(kClockInButton, 8) > 8000; }
    bool shows_clock_out() { return count(kClockOutButton, 8) > 8000; }
    bool shows_listed_session() { return count(kProductiveText, 30) > 15; }

    // The window's own coordinates, as the page lays itself out at 420x600.
    void xdotool(const std::string& actions) {
        const std::string command = "xdotool " + actions + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    void click(int x, int y) {
        xdotool("mousemove --window " + std::to_string(window_) + " " + std::to_string(x) + " " + std::to_string(y) +
                " click 1");
    }
    void type(const std::string& text) { xdotool("type --delay 15 '" + text + "'"); }
    void key(const std::string& keys) { xdotool("key " + keys); }
    // Leaves the pointer on plain text, so that no button shows its hover colour.
    void rest_pointer() { xdotool("mousemove --window " + std::to_string(window_) + " 210 140"); }

    testing_support::WorkspaceServer server_;
    xcb_window_t window_ = 0;
};

TEST_F(ShippedPage, SignInWrongThenRightClockInAndOutRefreshAndSignOut) {
    server_.set_desktop_sync(testing_support::WorkspaceServer::default_desktop_sync());
    // Once the session is stopped, the server lists it for the month; its
    // productive time gives the card a colour nothing else on the page has.
    server_.on_request([this](const testing_support::RecordedRequest& r) {
        const auto id = stopped_session(r);
        if (!id) return;
        const auto starts = server_.requests_to("/time-sessions/start");
        const auto stop = r.json();
        server_.set_time_sessions(
            {{"data", nlohmann::json::array({{{"id", *id},
                                              {"startedAt", starts.empty() ? "" : starts.back().json()["started_at"]},
                                              {"stoppedAt", stop.value("stopped_at", "")},
                                              {"durationSeconds", 1800},
                                              {"productiveSeconds", 1500}}})}});
    });
    auto agent = start(QUORVEL_EXE, {{"PELVANE_API_URL", server_.base_url()}});
    window_ = wait_for_window(*agent);
    ASSERT_NE(window_, 0u) << agent->stderr_text();
    xdotool("windowactivate --sync " + std::to_string(window_));
    ASSERT_TRUE(eventually([&] { return shows_sign_in(); }, kWindowLimit)) << agent->stderr_text();

    // Keys only from here on: the web view may take a click before keys sent
    // ahead of it, while keys keep their order. The e-mail field has the focus.
    click(210, 297);
    type("ada@example.com");
    key("Tab");
    type("wrong");
    key("Return");
    ASSERT_TRUE(server_.wait_for_requests("/auth/login", 1, 20s));
    EXPECT_TRUE(eventually([&] { return count(kErrorText, 12) > 40; }, 20s)) << "no error line under the fields";
    EXPECT_TRUE(shows_sign_in());
    EXPECT_FALSE(std::filesystem::exists(token_dir() / "access_token.txt"));

    // The password field keeps the focus after a failed attempt.
    key("End");
    xdotool("key --repeat 8 --delay 20 BackSpace");
    type("pw");
    key("Return");
    ASSERT_TRUE(server_.wait_for_requests("/auth/login", 2, 20s));
    const auto logins = server_.requests_to("/auth/login");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(logins[0].body)["password"], "wrong");
    EXPECT_EQ(nlohmann::json::parse(logins[1].body)["password"], "pw");
    EXPECT_EQ(nlohmann::json::parse(logins[1].body)["email"], "ada@example.com");
    ASSERT_TRUE(eventually([&] { return shows_tracker(); }, 20s)) << colours() << agent->stderr_text();
    // The tracker's load sequence registers the device first.
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(token_dir() / "access_token.txt"); }, 10s));

    // The month's list is asked for the signed-in user.
    ASSERT_TRUE(server_.wait_for_requests("/time-sessions", 1, 20s));
    ASSERT_TRUE(eventually([&] { return can_clock_in(); }, 20s)) << colours() << agent->stderr_text();
    EXPECT_FALSE(shows_listed_session());
    const auto first_list = server_.requests_to("/time-sessions");
    ASSERT_EQ(first_list.size(), 1u);
    EXPECT_EQ(first_list[0].query_param("user_id"), "u1");
    const auto from = first_list[0].query_param("from"), to = first_list[0].query_param("to");
    ASSERT_TRUE(from && to);
    EXPECT_LT(*from, *to);

    // Project and task by keyboard: from the header's text, Tab reaches
    // Sign out, then the project list; Down picks its first entry.
    click(60, 30);
    key("Tab");
    key("Tab");
    key("Down");
    key("Tab");
    key("Down");
    key("Tab");
    key("Return");
    ASSERT_TRUE(server_.wait_for_requests("/time-sessions/start", 1, 20s)) << colours() << agent->stderr_text();
    const auto starts = server_.requests_to("/time-sessions/start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].json()["project_id"], "project-1");
    EXPECT_EQ(starts[0].json()["task_id"], "task-1");
    ASSERT_TRUE(eventually([&] { return shows_clock_out(); }, 20s)) << colours() << agent->stderr_text();

    // The notes field sits just above Clock Out while the session runs.
    const Box clock_out = bounds(kClockOutButton, 8);
    ASSERT_GT(clock_out.bottom - clock_out.top, 20) << colours();
    click(210, clock_out.top - 30);
    type("Hero section layout");
    // Clock Out by keys too, so that it cannot overtake the last typed ones.
    key("Tab");
    key("Return");
    rest_pointer();
    ASSERT_TRUE(eventually([&] { return can_clock_in(); }, 20s)) << colours() << agent->stderr_text();
    const auto stops = server_.requests();
    const auto stop = std::find_if(stops.begin(), stops.end(), [](const auto& r) { return stopped_session(r); });
    ASSERT_NE(stop, stops.end());
    EXPECT_EQ(stop->json()["notes"], "Hero section layout");
    EXPECT_TRUE(stop->json()["stopped_at"].is_string());

    // The core keeps the stopped session, marked as taken by the server.
    const std::string session_id = *stopped_session(*stop);
    std::vector<StoredSession> rows;
    EXPECT_TRUE(eventually([&] {
        rows = stored_sessions(store_file());
        return rows.size() == 1 && rows[0].synced_at.has_value();
    }, 10s)) << rows.size();
    if (rows.size() == 1) {
        EXPECT_EQ(rows[0].project_id, "project-1");
        EXPECT_EQ(rows[0].task_id, "task-1");
        EXPECT_EQ(rows[0].stopped_at, stop->json().value("stopped_at", ""));
        EXPECT_EQ(rows[0].server_id, session_id);
    }

    // Clock Out loads the month again, and the server's list now holds the session.
    ASSERT_TRUE(server_.wait_for_requests("/time-sessions", 2, 20s));
    EXPECT_EQ(server_.requests_to("/time-sessions")[1].query_param("user_id"), "u1");
    EXPECT_TRUE(eventually([&] { return shows_listed_session(); }, 20s)) << colours() << agent->stderr_text();

    // The footer's refresh runs the workspace load again, device registration
    // first, and the month's list with it.
    const auto syncs = server_.requests_to("/desktop/sync").size();
    click(30, 571);
    rest_pointer();
    EXPECT_TRUE(server_.wait_for_requests("/devices/register", 2, 20s)) << "the refresh sent nothing";
    EXPECT_TRUE(server_.wait_for_requests("/desktop/sync", syncs + 1, 20s));
    EXPECT_TRUE(server_.wait_for_requests("/time-sessions", 3, 20s));
    EXPECT_TRUE(eventually([&] { return can_clock_in() && shows_listed_session(); }, 20s)) << colours();

    click(380, 20);
    ASSERT_TRUE(server_.wait_for_requests("/auth/logout", 1, 20s));
    EXPECT_TRUE(eventually([&] { return shows_sign_in(); }, 20s)) << "sign-out did not bring the sign-in view back";
    EXPECT_TRUE(agent->running());
}

TEST_F(ShippedPage, WorkspaceOfTheWrongShapeLeavesTheTrackerUsable) {
    // Lists that are objects: the page shows no projects rather than nothing at all.
    server_.set_desktop_sync(
        {{"projects", {{"id", "project-1"}, {"name", "Website"}}}, {"tasks", nlohmann::json::object()}});
    write_signed_in(server_);
    auto agent = start(QUORVEL_EXE, {{"PELVANE_API_URL", server_.base_url()}});
    window_ = wait_for_window(*agent);
    ASSERT_NE(window_, 0u) << agent->stderr_text();
    xdotool("windowactivate --sync " + std::to_string(window_));
    ASSERT_TRUE(server_.wait_for_requests("/desktop/sync", 1, kWindowLimit)) << agent->stderr_text();
    ASSERT_TRUE(server_.wait_for_requests("/time-sessions", 1, 20s)) << agent->stderr_text();
    ASSERT_TRUE(eventually([&] { return shows_tracker(); }, 20s)) << colours() << agent->stderr_text();
    EXPECT_FALSE(can_clock_in()) << colours();

    // A refresh that brings lists the page can show offers them, with no restart.
    server_.set_desktop_sync(testing_support::WorkspaceServer::default_desktop_sync());
    click(30, 571);
    rest_pointer();
    EXPECT_TRUE(server_.wait_for_requests("/desktop/sync", 2, 20s)) << "the refresh sent nothing";
    EXPECT_TRUE(eventually([&] { return can_clock_in(); }, 20s)) << colours() << agent->stderr_text();

    click(380, 20);
    ASSERT_TRUE(server_.wait_for_requests("/auth/logout", 1, 20s));
    EXPECT_TRUE(eventually([&] { return shows_sign_in(); }, 20s)) << colours();
}

// The web process's peak and current resident memory in kB, from the
// processes the agent started; none when it has none.
std::optional<std::pair<long, long>> web_process_memory(int agent_pid) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        std::string line, name;
        long parent = -1, peak = -1, now = -1;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("PPid:", 0) == 0) parent = std::stol(line.substr(5));
            if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
            if (line.rfind("VmRSS:", 0) == 0) now = std::stol(line.substr(6));
        }
        if (parent == agent_pid && name.rfind("WebKitWebProces", 0) == 0) return std::pair{peak, now};
    }
    return std::nullopt;
}

TEST_F(ShippedPage, AProjectNameOfFiftyMegabytesLeavesTheTrackerUsable) {
    // The usual name first, for the web process's usual size beside it.
    for (const std::size_t length : {std::size_t{7}, std::size_t{50} << 20}) {
        SCOPED_TRACE(length);
        auto sync = testing_support::WorkspaceServer::default_desktop_sync();
        sync["projects"][0]["name"] = std::string(length, 'n');
        server_.set_desktop_sync(sync);
        write_signed_in(server_);
        auto agent = start(QUORVEL_EXE, {{"PELVANE_API_URL", server_.base_url()}});
        window_ = wait_for_window(*agent);
        ASSERT_NE(window_, 0u) << agent->stderr_text();
        ASSERT_TRUE(server_.wait_for_requests("/desktop/sync", 1, kWindowLimit)) << agent->stderr_text();
        EXPECT_TRUE(eventually([&] { return can_clock_in(); }, kWindowLimit)) << colours() << agent->stderr_text();
        // Reported, not bounded: the figure belongs to the benchmark notes.
        if (const auto memory = web_process_memory(agent->pid()))
            std::printf("name of %zu bytes: web process memory peak %ld kB, now %ld kB\n", length, memory->first,
                        memory->second);
        EXPECT_TRUE(x11_.request_close(window_));
        EXPECT_TRUE(agent->wait_exit(kWindowLimit)) << agent->stderr_text();
        server_.clear_requests();
    }
}

}  // namespace
