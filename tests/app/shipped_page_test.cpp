// The shipped agent with its own page, driven as a user would: pointer and
// keyboard events through the X server (XTEST, via xdotool), checked on what
// the window shows, the requests the workspace server received and the files
// the core keeps.
#include "tests/app/agent_fixture.hpp"
#include "tests/app/focus_reader.hpp"
#include "tests/support/gnome_bus_standin.hpp"
#include "tests/support/workspace_server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

// `minutes_ago` before now, as the server writes its times.
std::string iso_minutes_ago(int minutes_ago) {
    const std::time_t t = std::time(nullptr) - minutes_ago * 60;
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", std::gmtime(&t));
    return buf;
}

// A month of `n` short sessions, the latest a minute ago (none before midnight on a busy day).
nlohmann::json month_of(int n) {
    auto data = nlohmann::json::array();
    for (int i = 0; i < n; ++i)
        data.push_back({{"id", "s" + std::to_string(i)}, {"startedAt", iso_minutes_ago(2 + i * 2)},
                        {"stoppedAt", iso_minutes_ago(1 + i * 2)}, {"durationSeconds", 60},
                        {"productiveSeconds", 30}});
    return {{"data", data}};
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

    // What a screen reader reads from here on; the agent started after this
    // joins the accessibility bus.
    void follow_focus() {
        focus_ = std::make_unique<testing_support::FocusReader>(bus_.address(), tmp_.path());
        ASSERT_TRUE(focus_->ready()) << focus_->describe();
    }

    // The agent on the test's server (in the accessibility tree once
    // follow_focus ran), with its window made active.
    std::unique_ptr<AgentProcess> open_agent() {
        auto vars = focus_ ? focus_->program_env() : Env{};
        vars["PELVANE_API_URL"] = server_.base_url();
        auto agent = start(QUORVEL_EXE, vars);
        window_ = wait_for_window(*agent);
        if (window_ == 0) ADD_FAILURE() << "no window\n" << agent->stderr_text();
        else xdotool("windowactivate --sync " + std::to_string(window_));
        return agent;
    }
    std::size_t focus_mark() { return focus_->moves().size(); }
    bool focus_comes_to(const std::string& role, const std::string& name, std::size_t after = 0,
                        std::chrono::seconds limit = std::chrono::seconds(20)) {
        return focus_->comes_to(role, name, after, limit);
    }
    std::string focus_trail() { return focus_->describe(); }

    testing_support::WorkspaceServer server_;
    xcb_window_t window_ = 0;
    std::unique_ptr<testing_support::FocusReader> focus_;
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

// By keyboard alone, as a screen reader follows it: a sign-in refused or
// failed by the button leaves the focus in the form, where the next keys go.
TEST_F(ShippedPage, FailedSignInByTheButtonLeavesTheFocusInTheForm) {
    follow_focus();
    // Refused credentials first, then a server that fails, then a sign-in.
    server_.fail(testing_support::Endpoint::exact("POST", "/auth/login"),
                 testing_support::Failure::status(401).times(1));
    server_.fail(testing_support::Endpoint::exact("POST", "/auth/login"),
                 testing_support::Failure::status(503).times(1));
    auto agent = open_agent();
    ASSERT_NE(window_, 0u);
    ASSERT_TRUE(eventually([&] { return shows_sign_in(); }, kWindowLimit)) << agent->stderr_text();
    ASSERT_TRUE(focus_comes_to("entry", "Email", 0, kWindowLimit)) << focus_trail() << agent->stderr_text();

    type("ada@example.com");
    key("Tab");
    type("pw");
    key("Tab");
    ASSERT_TRUE(focus_comes_to("push button", "Sign in")) << focus_trail();
    auto mark = focus_mark();
    key("Return");
    ASSERT_TRUE(server_.wait_for_requests("/auth/login", 1, 20s));
    // Refused: the password is what needs fixing.
    EXPECT_TRUE(focus_comes_to("password text", "Password", mark)) << focus_trail();
    EXPECT_TRUE(eventually([&] { return count(kErrorText, 12) > 40; }, 20s)) << "no error line under the fields";

    // Any other failure: the button, to try again.
    key("Tab");
    ASSERT_TRUE(focus_comes_to("push button", "Sign in")) << focus_trail();
    mark = focus_mark();
    key("Return");
    ASSERT_TRUE(server_.wait_for_requests("/auth/login", 2, 20s));
    EXPECT_TRUE(focus_comes_to("push button", "Sign in", mark)) << focus_trail();
    // The next Return, where the focus was left, signs in.
    key("Return");
    ASSERT_TRUE(server_.wait_for_requests("/auth/login", 3, 20s)) << focus_trail();
    EXPECT_TRUE(eventually([&] { return shows_tracker(); }, 20s)) << colours();
}

// Clock In and Clock Out by keyboard: the busy main button gives the focus
// back, so that the next Return clocks out and the one after clocks in again.
TEST_F(ShippedPage, ClockInAndOutByReturnKeepTheFocusOnTheMainButton) {
    follow_focus();
    write_signed_in(server_);
    auto agent = open_agent();
    ASSERT_NE(window_, 0u);
    ASSERT_TRUE(eventually([&] { return can_clock_in(); }, kWindowLimit)) << colours() << agent->stderr_text();

    key("Tab");
    ASSERT_TRUE(focus_comes_to("push button", "Sign out")) << focus_trail();
    key("Tab");
    ASSERT_TRUE(focus_comes_to("combo box", "Project")) << focus_trail();
    key("Down");
    key("Tab");
    ASSERT_TRUE(focus_comes_to("combo box", "Task")) << focus_trail();
    key("Down");
    key("Tab");
    ASSERT_TRUE(focus_comes_to("push button", "Clock In")) << focus_trail();

    struct Step {
        const char* after;  // the main button's name once the answer is in
        const char* path;   // the request the Return sends
        std::size_t count;
    };
    for (const Step step : {Step{"Clock Out", "/time-sessions/start", 1}, Step{"Clock In", "/stop", 1},
                            Step{"Clock Out", "/time-sessions/start", 2}}) {
        const auto mark = focus_mark();
        key("Return");
        EXPECT_TRUE(eventually([&] {
            std::size_t n = 0;
            for (const auto& r : server_.requests())
                if (r.path().ends_with(step.path)) ++n;
            return n >= step.count;
        }, 20s)) << step.path << " never came\n" << focus_trail();
        ASSERT_TRUE(focus_comes_to("push button", step.after, mark)) << step.after << "\n" << focus_trail();
    }
    EXPECT_TRUE(eventually([&] { return shows_clock_out(); }, 20s)) << colours();
}

// The idle prompt holds the keyboard while it is open: it takes the focus on
// "Keep idle time", Tab and Shift+Tab go round its two buttons only, and
// Escape, even from "Discard & stop", keeps the idle time and gives the
// focus back to the main button, where the next Return clocks out. The agent
// learns of the idle time from the desktop's idle monitor on its bus.
TEST_F(ShippedPage, IdlePromptHoldsTheFocusAndEscapeKeepsTheIdleTime) {
    follow_focus();
    write_signed_in(server_);
    auto agent = open_agent();
    ASSERT_NE(window_, 0u);
    ASSERT_TRUE(eventually([&] { return can_clock_in(); }, kWindowLimit)) << colours() << agent->stderr_text();
    // To Clock In, the first project and task chosen on the way.
    for (const char* name : {"Sign out", "Project", "Task", "Clock In"}) {
        key("Tab");
        ASSERT_TRUE(focus_comes_to("", name)) << name << "\n" << focus_trail();
        if (std::string_view(name) == "Project" || std::string_view(name) == "Task") key("Down");
    }
    auto mark = focus_mark();
    key("Return");
    ASSERT_TRUE(server_.wait_for_requests("/time-sessions/start", 1, 20s)) << focus_trail();
    ASSERT_TRUE(focus_comes_to("push button", "Clock Out", mark)) << focus_trail();
    ASSERT_TRUE(eventually([&] { return shows_clock_out(); }, 20s)) << colours();

    // Twenty minutes without input, from the next tick of the agent's idle watcher on.
    constexpr std::uint64_t kIdleSeconds = 1200;
    mark = focus_mark();
    auto monitor = testing_support::start_gnome_bus_standin(
        tmp_.path(), {"--idle-ms", std::to_string(kIdleSeconds * 1000)},
        {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}});
    ASSERT_TRUE(monitor) << "the idle monitor did not come up";
    ASSERT_TRUE(focus_comes_to("push button", "Keep idle time", mark, 90s)) << focus_trail() << agent->stderr_text();
    // The backdrop dims the main button while the prompt shows.
    EXPECT_TRUE(eventually([&] { return !shows_clock_out(); }, 20s)) << colours();
    const auto opened = focus_mark();

    struct Step {
        const char* keys;
        const char* to;
    };
    for (const Step step : {Step{"Tab", "Discard & stop"}, Step{"Tab", "Keep idle time"},
                            Step{"shift+Tab", "Discard & stop"}, Step{"shift+Tab", "Keep idle time"},
                            Step{"shift+Tab", "Discard & stop"}}) {
        mark = focus_mark();
        key(step.keys);
        ASSERT_TRUE(focus_comes_to("push button", step.to, mark)) << step.keys << " to " << step.to << "\n"
                                                                  << focus_trail();
    }
    // Nothing behind the backdrop had the focus on the way (null: the focus
    // left one button before the next took it).
    const auto moves = focus_->moves();
    for (std::size_t i = opened; i < moves.size(); ++i)
        EXPECT_TRUE(moves[i].is_null() || moves[i].value("name", "") == "Discard & stop" ||
                    moves[i].value("name", "") == "Keep idle time")
            << moves[i].dump();

    mark = focus_mark();
    key("Escape");
    EXPECT_TRUE(focus_comes_to("push button", "Clock Out", mark)) << focus_trail();
    EXPECT_TRUE(eventually([&] { return shows_clock_out(); }, 20s)) << "the prompt did not close\n" << colours();

    // The session ran on through the idle time: once input is back the idle
    // period is reported for it, and nothing was stopped.
    monitor.reset();
    ASSERT_TRUE(server_.wait_for_requests("/idle-events", 1, 90s)) << agent->stderr_text();
    const auto idle_event = server_.requests_to("/idle-events").front().json();
    EXPECT_GE(idle_event.value("duration_seconds", 0), static_cast<std::int64_t>(kIdleSeconds)) << idle_event.dump();
    const auto requests = server_.requests();
    EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [](const auto& r) { return stopped_session(r); }));

    // Keys go where the focus came back: Return clocks out the session the
    // idle time belongs to, and its stop carries the idle time it kept.
    key("Return");
    std::optional<testing_support::RecordedRequest> stop;
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : server_.requests())
            if (stopped_session(r)) stop = r;
        return stop.has_value();
    }, 20s)) << focus_trail();
    EXPECT_EQ(idle_event.value("session_id", ""), *stopped_session(*stop));
    EXPECT_GE(stop->json().value("idle_seconds", 0), 30) << stop->body;
}

// The month list is a Tab stop after the main button, with a focus ring in
// the brand colour, and scrolls by End, Home, Page Down, Page Up and Down.
TEST_F(ShippedPage, MonthListIsATabStopThatScrollsByKeys) {
    follow_focus();
    write_signed_in(server_);
    server_.set_time_sessions(month_of(75));
    auto agent = open_agent();
    ASSERT_NE(window_, 0u);
    ASSERT_TRUE(eventually([&] { return can_clock_in() && shows_listed_session(); }, kWindowLimit))
        << colours() << agent->stderr_text();

    for (const char* name : {"Sign out", "Project", "Clock In"}) {
        key("Tab");
        ASSERT_TRUE(focus_comes_to("", name)) << name << "\n" << focus_trail();
    }
    key("Tab");
    ASSERT_TRUE(focus_comes_to("", "This month")) << focus_trail();

    // The list's band: between the main button and the footer.
    const Box button = bounds(kClockInButton, 8);
    int w = 0, h = 0;
    x11_.pixels(window_, w, h);
    const int top = button.bottom + 12, bottom = h - 60;
    ASSERT_GT(bottom - top, 100) << colours();
    const auto band = [&] {
        int bw = 0, bh = 0;
        const auto px = x11_.pixels(window_, bw, bh);
        return std::vector<std::uint32_t>(px.begin() + top * bw, px.begin() + bottom * bw);
    };
    constexpr std::uint32_t kFocusRing = 0x6366f1;  // brand-500
    ASSERT_TRUE(eventually([&] {
        const auto px = band();
        return std::count_if(px.begin(), px.end(), [](auto p) { return near(p, kFocusRing, 10); }) > 150;
    }, 20s)) << "no focus ring on the month list\n" << colours();
    // Where the list's heading stands in the band; -1 once it has scrolled away.
    constexpr std::uint32_t kHeadingText = 0x94a3b8;  // slate-400, nothing else in the list
    const auto heading_row = [&] {
        const auto px = band();
        for (int y = 0; y < bottom - top; ++y) {
            int n = 0;
            // The heading's own colour drawn solid, at the left; antialiased
            // light text passes through such greys too, but only here and there.
            for (int x = 0; x < w / 2; ++x) n += near(px[static_cast<std::size_t>(y * w + x)], kHeadingText, 8);
            if (n >= 12) return y;
        }
        return -1;
    };
    const int at_top = heading_row();
    ASSERT_GE(at_top, 0) << colours();

    struct Case {
        const char* away;
        const char* back;
    };
    for (const Case c : {Case{"End", "Home"}, Case{"Next", "Prior"}, Case{"Down", "Home"}}) {
        key(c.away);
        // Scrolled away, and come to rest: the key back must not meet a scroll still on its way.
        std::vector<std::uint32_t> last;
        EXPECT_TRUE(eventually([&] {
            const int row = heading_row();
            auto now = band();
            const bool resting = now == last;
            last = std::move(now);
            return (row < 0 || row < at_top - 10) && resting;
        }, 20s)) << c.away << " did not scroll the list";
        key(c.back);
        EXPECT_TRUE(eventually([&] { return std::abs(heading_row() - at_top) <= 2; }, 20s))
            << c.back << " did not scroll back";
    }
}

// The project list opens as the page's own dark list, as wide as the select,
// inside the window, even for a name longer than the window is wide.
TEST_F(ShippedPage, ProjectListOpensDarkAndInsideTheWindow) {
    follow_focus();
    write_signed_in(server_);
    const std::string long_name =
        "Analytical Engine refit for the Royal Society, phase two: gears, cards and the mill";
    server_.set_desktop_sync({{"projects", {{{"id", "p1"}, {"name", long_name}}, {{"id", "p2"}, {"name", "Website"}}}},
                              {"tasks", {{{"id", "t1"}, {"title", "Gears"}, {"projectId", "p1"}}}}});
    auto agent = open_agent();
    ASSERT_NE(window_, 0u);
    ASSERT_TRUE(eventually([&] { return can_clock_in(); }, kWindowLimit)) << colours() << agent->stderr_text();
    key("Tab");
    key("Tab");
    ASSERT_TRUE(focus_comes_to("combo box", "Project")) << focus_trail();

    const auto geometry = x11_.geometry(window_).value();
    int sw = 0, sh = 0;
    const auto screen_before = x11_.pixels(x11_.root(), sw, sh);
    ASSERT_FALSE(screen_before.empty());
    key("space");
    std::vector<std::uint32_t> screen;
    // The list draws the chosen entry in the brand colour, over what was dark.
    Box popup{sw, sh, -1, -1}, highlight{sw, sh, -1, -1};
    const auto measure = [&] {
        screen = x11_.pixels(x11_.root(), sw, sh);
        popup = highlight = Box{sw, sh, -1, -1};
        if (screen.size() != screen_before.size()) return false;
        for (int y = 0; y < sh; ++y)
            for (int x = 0; x < sw; ++x) {
                const auto i = static_cast<std::size_t>(y * sw + x);
                if (screen[i] == screen_before[i]) continue;
                for (Box* b : {&popup, &highlight}) {
                    if (b == &highlight && !near(screen[i], kClockInButton, 8)) continue;
                    b->left = std::min(b->left, x), b->top = std::min(b->top, y);
                    b->right = std::max(b->right, x), b->bottom = std::max(b->bottom, y);
                }
            }
        return highlight.right - highlight.left > 200 && highlight.bottom - highlight.top > 15;
    };
    ASSERT_TRUE(eventually(measure, 20s)) << "no list opened in the page's colours: changed " << popup.left << ","
                                         << popup.top << " to " << popup.right << "," << popup.bottom;
    ASSERT_TRUE(focus_comes_to("", "Select a project\u2026")) << focus_trail();

    // Nothing drawn outside the window, and the list no wider than it.
    EXPECT_GE(popup.left, geometry.x);
    EXPECT_LE(popup.right, geometry.x + geometry.width - 1);
    EXPECT_LE(popup.bottom, geometry.y + geometry.height - 1);
    EXPECT_GE(highlight.left, geometry.x + 8);
    EXPECT_LE(highlight.right, geometry.x + geometry.width - 9);
    // Its colours are the page's: the dark option background, light text, no light background.
    int dark = 0, light = 0, all = 0;
    for (int y = popup.top; y <= popup.bottom; ++y)
        for (int x = popup.left; x <= popup.right; ++x) {
            const auto p = screen[static_cast<std::size_t>(y * sw + x)];
            ++all;
            dark += near(p, 0x1e293b, 4);
            light += near(p, 0xffffff, 40) || near(p, 0xf1f5f9, 12);
        }
    EXPECT_GT(dark, all / 3) << dark << " of " << all;
    EXPECT_LT(light, all / 6) << light << " of " << all;

    // Down and Return choose the long name; the focus is back on the select.
    const auto mark = focus_mark();
    key("Down");
    ASSERT_TRUE(focus_comes_to("", long_name, mark)) << focus_trail();
    key("Return");
    ASSERT_TRUE(focus_comes_to("combo box", "Project", mark)) << focus_trail();
    EXPECT_TRUE(eventually([&] { return !measure(); }, 20s)) << "the list did not close";
}

// At the window's least width a workspace name too long for the header
// wraps before "Sign out" and leaves a gap, instead of running under it.
TEST_F(ShippedPage, LongWorkspaceNameKeepsAGapBeforeSignOutAtTheLeastWidth) {
    const std::string name(64, 'W');
    const nlohmann::json grace = {{"id", "u2"}, {"email", "grace@example.com"}, {"full_name", "Grace"},
                                  {"avatar_url", nullptr}, {"timezone", nullptr}};
    server_.add_account("grace@example.com", "pw", grace, {{"id", "w2"}, {"name", name}, {"slug", "g"},
                                                         {"role", "member"}, {"plan", nullptr}});
    auto agent = open_agent();
    ASSERT_NE(window_, 0u);
    ASSERT_TRUE(eventually([&] { return shows_sign_in(); }, kWindowLimit)) << agent->stderr_text();
    click(210, 297);
    type("grace@example.com");
    key("Tab");
    type("pw");
    key("Return");
    ASSERT_TRUE(server_.wait_for_requests("/auth/login", 1, 20s));
    rest_pointer();
    ASSERT_TRUE(eventually([&] { return shows_tracker(); }, 20s))
        << colours() << server_.requests_to("/auth/login")[0].body << agent->stderr_text();
    xdotool("windowsize --sync " + std::to_string(window_) + " 380 600");
    rest_pointer();

    // The header's first line: the rows where "Sign out" ends, 20 pixels in from the right.
    constexpr std::uint32_t kBackground = 0x020617;
    int gap = 0;
    const auto widest_gap = [&] {
        int w = 0, h = 0;
        const auto px = x11_.pixels(window_, w, h);
        if (w != 380) return false;
        const auto ink = [&](int x, int y) { return !near(px[static_cast<std::size_t>(y * w + x)], kBackground, 10); };
        std::vector<bool> column(static_cast<std::size_t>(w), false);
        bool rows = false;
        for (int y = 4; y < 30; ++y) {
            bool ends_here = false;
            for (int x = w - 30; x < w - 18; ++x) ends_here = ends_here || ink(x, y);
            if (!ends_here) continue;
            rows = true;
            for (int x = 16; x < w - 18; ++x) column[static_cast<std::size_t>(x)] = column[static_cast<std::size_t>(x)] || ink(x, y);
        }
        if (!rows) return false;
        // The widest run of empty columns between the first ink and the last.
        int first = 16;
        while (first < w - 18 && !column[static_cast<std::size_t>(first)]) ++first;
        gap = 0;
        for (int x = first, run = 0; x < w - 18; ++x) {
            run = column[static_cast<std::size_t>(x)] ? 0 : run + 1;
            gap = std::max(gap, run);
        }
        return gap >= 10;
    };
    EXPECT_TRUE(eventually(widest_gap, 20s)) << "widest gap " << gap << " px\n" << colours();
}

}  // namespace
