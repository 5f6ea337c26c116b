// The shipped agent driven by a small page of the test's through the real
// page bridge, talking to the test workspace server.
#include "tests/app/agent_fixture.hpp"
#include "tests/support/workspace_server.hpp"

#include "storage/local_store.hpp"
#include "support/time.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testing_support::AgentProcess;
using testing_support::Endpoint;
using testing_support::eventually;
using testing_support::Failure;
using Clock = std::chrono::steady_clock;


class ShippedAgent : public testing_support::AgentFixture {
protected:
    // Every test starts with a signed-in state written for this server, so pages can start timers
    // at once.
    void SetUp() override {
        AgentFixture::SetUp();
        // Writing state is pointless when the base fixture skipped or already failed.
        if (IsSkipped() || HasFatalFailure()) return;
        write_signed_in(server_);
    }


    std::unique_ptr<AgentProcess> start_with_page(const std::string& script) {
        return start_with_page(script, server_.base_url());
    }
    // The second overload lets a test point the agent at an address other than the test server,
    // which makes its run offline.
    std::unique_ptr<AgentProcess> start_with_page(const std::string& script, const std::string& api_url) {
        return start_page_agent(QUORVEL_HARNESS, script, api_url);
    }

    // Reads the pending sessions by opening the same store file the agent uses, between agent
    // runs.
    std::vector<storage::PendingSession> pending_rows() {
        return storage::LocalStore::open(store_file()).value()->pending_sessions().value();
    }

    // Runs gdbus on the test bus; its output, or none when it failed.
    std::optional<std::string> gdbus(const std::string& arguments) {
        const std::string command = "DBUS_SESSION_BUS_ADDRESS='" + bus_.address() + "' gdbus call --session " + arguments;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return std::nullopt;
        std::string out;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
        // A nonzero exit status, such as a D-Bus error reply, counts as failure just as a failed
        // start does.
        if (pclose(pipe) != 0) return std::nullopt;
        return out;
    }

    // A tray host's stand-in on the test bus.
    void start_tray_host() {
        tray_host_ = std::make_unique<AgentProcess>(QUORVEL_FAKE_WATCHER, tmp_.path(),
                                                    Env{{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}});
        // Until the host prints READY it may not be on the bus yet, and an item registered before
        // that would be missed.
        ASSERT_TRUE(eventually([&] { return tray_host_->stdout_text().find("READY") != std::string::npos; }, 10s));
    }

    // The item the agent registered with the host, as "<bus name> <object path>".
    std::string registered_item(AgentProcess& agent) {
        std::string item;
        eventually([&] {
            for (const auto& line : testing_support::lines_of(tray_host_->stdout_text()))
                if (line.rfind("ITEM ", 0) == 0) item = line.substr(5);
            return !item.empty() || !agent.running();
        }, kWindowLimit);
        return item;
    }

    // Chooses the tray menu item labelled `label` through the menu's own
    // D-Bus interface, as a tray host does on a click.
    void choose_tray_item(const std::string& item, const std::string& label) {
        // The item reads "<bus name> <object path>", split at its first space.
        const auto space = item.find(' ');
        const std::string name = item.substr(0, space), path = item.substr(space + 1);
        const auto menu_property = gdbus("--dest " + name + " --object-path " + path +
                                         " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu");
        ASSERT_TRUE(menu_property);
        std::smatch m;
        // The Menu property is an object path; the first single-quoted text starting with a slash
        // in gdbus's reply is taken as that path.
        ASSERT_TRUE(std::regex_search(*menu_property, m, std::regex("'(/[^']*)'"))) << *menu_property;
        const std::string menu = m[1];
        const auto layout = gdbus("--dest " + name + " --object-path " + menu +
                                  " --method com.canonical.dbusmenu.GetLayout 0 -- -1 '[]'");
        ASSERT_TRUE(layout);
        // Captures the numeric id of the entry whose label matches. The label goes into the
        // pattern unescaped, so it must hold no regex metacharacters, and it has to appear before
        // the first '}' of that entry's properties.
        ASSERT_TRUE(std::regex_search(*layout, m, std::regex(R"re(\((\d+), \{[^}]*'label': <')re" + label + "'>")))
            << *layout;
        // Sends a "clicked" event to that id with a zero int32 payload and timestamp 0.
        ASSERT_TRUE(gdbus("--dest " + name + " --object-path " + menu + " --method com.canonical.dbusmenu.Event " +
                          m[1].str() + " clicked '<int32 0>' 0"));
    }

    testing_support::WorkspaceServer server_;
    std::unique_ptr<AgentProcess> tray_host_;
};

// Starts a timer on p1/t1 and reports the returned state under the step "started".
const std::string kStartSession =
    "const s = await b.invoke('cmd_start_timer', {projectId: 'p1', taskId: 't1'});"
    "await b.invoke('test_report', {step: 'started', state: s});";

TEST_F(ShippedAgent, CloseWithNoSessionRunningExitsAtOnceAndSendsNothing) {
    auto agent = start_with_page("await b.invoke('test_report', {step: 'ready'});");
    ASSERT_EQ(wait_report(*agent, "ready").value("step", ""), "ready") << agent->stderr_text();
    const xcb_window_t window = wait_for_window(*agent);
    ASSERT_NE(window, 0u);
    // Requests made while the agent started are cleared, so only those caused by the close are
    // counted.
    server_.clear_requests();

    const auto asked = Clock::now();
    ASSERT_TRUE(x11_.request_close(window));
    EXPECT_EQ(agent->wait_exit(20s), std::optional<int>(0)) << agent->stderr_text();
    // With no session to stop, the close must not wait for the stop's time bound.
    EXPECT_LT(Clock::now() - asked, 4s) << "nothing to stop: no reason to wait for the bound";
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ShippedAgent, CloseWhileTheServerDoesNotAnswerExitsAfterFiveSecondsWithTheStopStored) {
    auto agent = start_with_page(kStartSession);
    const auto report = wait_report(*agent, "started");
    ASSERT_TRUE(report.contains("state")) << report.dump() << agent->stderr_text();
    ASSERT_TRUE(report["state"]["running"].get<bool>());
    const std::string server_id = report["state"]["session_id"];
    // Set after the start has succeeded, so only the stop at close is held back by the server.
    server_.fail(Endpoint::prefix("POST", "/time-sessions/"), Failure::delay(60s));
    const xcb_window_t window = wait_for_window(*agent);
    ASSERT_NE(window, 0u);

    const auto asked = Clock::now();
    ASSERT_TRUE(x11_.request_close(window));
    EXPECT_EQ(agent->wait_exit(30s), std::optional<int>(0)) << agent->stderr_text();
    const auto took = Clock::now() - asked;
    // The lower bound sits below five seconds to leave room for timing slack while still showing
    // the agent waited for the stop.
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 15s);
    EXPECT_EQ(server_.requests_to("/time-sessions/" + server_id + "/stop").size(), 1u);

    // The stop that got no answer stays in the store as a stopped row carrying both ids, for a
    // later run to send.
    const auto rows = pending_rows();
    ASSERT_EQ(rows.size(), 1u) << "the stop row waits for the next run";
    EXPECT_EQ(rows[0].server_id, server_id);
    EXPECT_EQ(rows[0].local_id, report["state"]["local_id"].get<std::string>());
    EXPECT_TRUE(rows[0].stopped_at);
    EXPECT_NE(testing_support::read_text(log_file()).find("App exiting with active session \u2014 auto-stopping timer."),
              std::string::npos);
}

TEST_F(ShippedAgent, SecondCloseEndsTheProgramAtOnce) {
    auto agent = start_with_page(kStartSession);
    ASSERT_TRUE(wait_report(*agent, "started").contains("state")) << agent->stderr_text();
    server_.fail(Endpoint::prefix("POST", "/time-sessions/"), Failure::delay(60s));
    const xcb_window_t window = wait_for_window(*agent);
    ASSERT_NE(window, 0u);

    const auto asked = Clock::now();
    ASSERT_TRUE(x11_.request_close(window));
    const auto stop_sent = [&] {
        const auto sent = server_.requests();
        return std::any_of(sent.begin(), sent.end(), [](const auto& r) { return r.target.ends_with("/stop"); });
    };
    // The second close must arrive while the first is still stopping; waiting for the stop request
    // to be sent ensures that.
    ASSERT_TRUE(eventually([&] { return stop_sent() || !agent->running(); }, 10s)) << "the first close is stopping";
    ASSERT_TRUE(x11_.request_close(window));
    EXPECT_EQ(agent->wait_exit(20s), std::optional<int>(0)) << agent->stderr_text();
    // Measured from the first close: well under the five seconds the first close alone would wait.
    EXPECT_LT(Clock::now() - asked, 4s);
}

TEST_F(ShippedAgent, PageCommandsGoThroughTheBridgeAndTheDispatcher) {
    // The token files are removed before the run.
    for (const char* file : {"access_token.txt", "refresh_token.txt", "profile.txt"})
        std::filesystem::remove(token_dir() / file);
    auto agent = start_with_page(R"js(
        const settle = (p) => p.then((value) => ({ok: value}), (error) => ({error}));
        const nope = await settle(b.invoke('cmd_nope', {}));
        const noPassword = await settle(b.invoke('cmd_login', {email: 'ada@example.com'}));
        const refused = await settle(window.webkit.messageHandlers.pelvane.postMessage({op: 'window.close'}));
        const screen = await b.invoke('cmd_check_screen_permission', {});
        const login = await b.invoke('cmd_login', {email: 'ada@example.com', password: 'pw'});
        const session = await b.invoke('cmd_session', {});
        const timer = await b.invoke('cmd_get_current_timer', {});
        await b.invoke('test_report', {step: 'done', nope, noPassword, refused, screen, login, session, timer});
    )js");
    const auto report = wait_report(*agent, "done");
    ASSERT_EQ(report.value("step", ""), "done") << report.dump() << agent->stderr_text();
    EXPECT_EQ(report["nope"]["error"], "Command cmd_nope not found");
    EXPECT_EQ(report["noPassword"]["error"],
              "invalid args `password` for command `cmd_login`: command cmd_login missing required key password");
    // A raw message gets the bridge's own answer: a refusal, and nothing done.
    const auto refused = nlohmann::json::parse(report["refused"].value("ok", std::string("{}")));
    EXPECT_EQ(refused.value("ok", true), false);
    EXPECT_EQ(refused.value("error", ""), "operation window.close is not allowed");
    EXPECT_EQ(report["screen"], true);

    const auto& login = report["login"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : login.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "refresh_token", "user", "workspace", "device_id"}));
    // The dumps pin the exact fields and their nulls, not just the values the page sent.
    EXPECT_EQ(login["user"].dump(),
              R"({"id":"u1","email":"ada@example.com","full_name":"Ada","avatar_url":null,"timezone":null})");
    EXPECT_EQ(login["workspace"].dump(), R"({"id":"w1","name":"W","slug":"w","role":"member","plan":null})");
    EXPECT_TRUE(login["device_id"].is_null());
    // cmd_session must answer with the same object the login returned.
    EXPECT_EQ(report["session"], login);
    EXPECT_EQ(report["timer"].dump(),
              R"({"session_id":null,"local_id":null,"started_at_iso":null,"project_id":null,"task_id":null,"running":false,"idle_seconds_accumulated":0})");
    // Only the full login reached the server; the refused message and the login without a password
    // sent nothing.
    EXPECT_EQ(server_.requests_to("/auth/login").size(), 1u) << "the refused call sent nothing";
}

TEST_F(ShippedAgent, IdleSecondsAreAnsweredAsANumberOnTheMainThread) {
    auto agent = start_with_page(R"js(
        const idle = await b.invoke('cmd_get_idle_seconds', {});
        await b.invoke('test_report', {step: 'idle', idle, type: typeof idle});
    )js");
    const auto report = wait_report(*agent, "idle");
    ASSERT_EQ(report.value("step", ""), "idle") << report.dump() << agent->stderr_text();
    EXPECT_EQ(report["type"], "number");
    // Unsigned shows the idle time arrived as a non-negative integer.
    EXPECT_TRUE(report["idle"].is_number_unsigned()) << report.dump();
}

TEST_F(ShippedAgent, TrayOpenBringsTheWindowBack) {
    // A window manager is needed for minimizing the window and for making it active.
    start_window_manager();
    start_tray_host();
    auto agent = start_with_page("await b.invoke('test_report', {step: 'ready'});");
    const std::string item = registered_item(*agent);
    ASSERT_FALSE(item.empty()) << agent->stderr_text();
    const xcb_window_t window = wait_for_window(*agent);
    ASSERT_NE(window, 0u);
    // --sync makes xdotool return only once the window is minimized.
    ASSERT_EQ(std::system(("xdotool windowminimize --sync " + std::to_string(window)).c_str()), 0);
    ASSERT_TRUE(eventually([&] { return !x11_.viewable(window); }, 10s));

    choose_tray_item(item, "Open Pelvane");
    // Choosing the menu's open item must both map the window again and make it the active window.
    EXPECT_TRUE(eventually([&] { return x11_.viewable(window) && x11_.active_window() == window; }, 10s));

    // A host reports a left click on the icon as Activate.
    const auto space = item.find(' ');
    const std::string on_item = "--dest " + item.substr(0, space) + " --object-path " + item.substr(space + 1) +
                                " --method org.kde.StatusNotifierItem.";
    // Minimized again so the Activate call below has something to undo.
    ASSERT_EQ(std::system(("xdotool windowminimize --sync " + std::to_string(window)).c_str()), 0);
    ASSERT_TRUE(eventually([&] { return !x11_.viewable(window); }, 10s));
    // The indicator library itself may answer the call with an error; what
    // counts is that the click reaches the agent.
    (void)gdbus(on_item + "Activate 0 0");
    EXPECT_TRUE(eventually([&] { return x11_.viewable(window); }, 10s));
    // Activate must show the window without ending the agent.
    EXPECT_TRUE(agent->running());
}

TEST_F(ShippedAgent, TrayQuitStopsTheRunningSessionThenExits) {
    start_tray_host();
    auto agent = start_with_page(kStartSession);
    const auto report = wait_report(*agent, "started");
    ASSERT_TRUE(report.contains("state")) << report.dump() << agent->stderr_text();
    const std::string server_id = report["state"]["session_id"];
    const std::string item = registered_item(*agent);
    ASSERT_FALSE(item.empty()) << agent->stderr_text();

    choose_tray_item(item, "Quit Pelvane");
    EXPECT_EQ(agent->wait_exit(30s), std::optional<int>(0)) << agent->stderr_text();
    EXPECT_EQ(server_.requests_to("/time-sessions/" + server_id + "/stop").size(), 1u);
    // The stop reached the server, so no row stays pending for a later run.
    EXPECT_TRUE(pending_rows().empty()) << "the live stop succeeded: the row is marked synchronised";
    EXPECT_NE(testing_support::read_text(log_file()).find("on-exit: session " + server_id + " stopped and synced."),
              std::string::npos);
}

// ---- sessions of a run that is killed ----

// What a killed run left in the store, read without the agent's code.
struct LeftBehind {
    std::string integrity;
    std::map<std::string, nlohmann::json> records;  // by local id
    std::vector<storage::PendingSession> rows;      // every session row

    // A linear search; null when no row has that local id.
    const storage::PendingSession* row(const std::string& local_id) const {
        for (const auto& r : rows)
            if (r.local_id == local_id) return &r;
        return nullptr;
    }
};

class KilledAgent : public ShippedAgent {
protected:
    // Settings keys with this prefix each hold one JSON record of a running session; the rest of
    // the key is the session's local id.
    static constexpr const char* kRecordPrefix = "running_session:";

    // Opens the store file directly; every statement must succeed.
    struct Db {
        // Each `each` call prepares the statement, passes every row to the callback and finalizes
        // it. A failed prepare ends only that call, not the test function.
        explicit Db(const std::filesystem::path& file) { EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK); }
        ~Db() { sqlite3_close(db); }
        template <class Row>
        void each(const std::string& sql, Row row) {
            sqlite3_stmt* st = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
            while (sqlite3_step(st) == SQLITE_ROW) row(st);
            sqlite3_finalize(st);
        }
        sqlite3* db = nullptr;
    };

    static std::optional<std::string> column_text(sqlite3_stmt* st, int i) {
        // Checked first because sqlite3_column_text returns null for NULL, and building a
        // std::string from null is undefined.
        if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
        return reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    }
    static std::optional<std::int64_t> column_int(sqlite3_stmt* st, int i) {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
        return sqlite3_column_int64(st, i);
    }

    LeftBehind left_behind() {
        LeftBehind out;
        Db db(store_file());
        // Dereferencing assumes the values below never come back NULL: the key and value of a
        // setting, and a row's local_id, started_at, idle_seconds and active_seconds.
        db.each("PRAGMA integrity_check", [&](sqlite3_stmt* st) { out.integrity += *column_text(st, 0); });
        db.each("SELECT key, value FROM settings", [&](sqlite3_stmt* st) {
            const std::string key = *column_text(st, 0);
            if (key.rfind(kRecordPrefix, 0) == 0)
                out.records[key.substr(std::strlen(kRecordPrefix))] = nlohmann::json::parse(*column_text(st, 1));
        });
        db.each("SELECT local_id, started_at, stopped_at, duration_seconds, project_id, task_id, idle_seconds, "
                "active_seconds, synced_at, server_id FROM sessions",
                [&](sqlite3_stmt* st) {
                    // Values are listed in the member order of PendingSession, which aggregate
                    // initialization follows.
                    out.rows.push_back({*column_text(st, 0), *column_text(st, 1), column_text(st, 2),
                                        column_int(st, 3), column_text(st, 4), column_text(st, 5),
                                        *column_int(st, 6), *column_int(st, 7), column_text(st, 8),
                                        column_text(st, 9)});
                });
        return out;
    }

    // Moves every session record back by `by`, start and last sign of life
    // alike, as if the run had been killed that long ago.
    void age_records(std::chrono::seconds by) {
        Db db(store_file());
        std::vector<std::pair<std::string, std::string>> aged;
        // New values are gathered first and written after the SELECT finishes, so no UPDATE runs
        // while the same table is still being stepped.
        db.each("SELECT key, value FROM settings", [&](sqlite3_stmt* st) {
            const std::string key = *column_text(st, 0);
            if (key.rfind(kRecordPrefix, 0) != 0) return;
            auto record = nlohmann::json::parse(*column_text(st, 1));
            for (const char* field : {"started_at", "last_alive_at"}) {
                if (!record[field].is_string()) continue;
                const auto at = support::time::parse_rfc3339(record[field].get<std::string>());
                ASSERT_TRUE(at) << record.dump();
                // Fields that are not strings are left alone; a start at 10:00:00Z moved back by
                // ten minutes becomes 09:50:00Z.
                record[field] = support::time::format_rfc3339(*at - by);
            }
            aged.emplace_back(key, record.dump());
        });
        for (const auto& [key, value] : aged) {
            sqlite3_stmt* st = nullptr;
            // ?1 binds the key and ?2 the value; SQLITE_TRANSIENT makes SQLite copy the strings
            // before they go out of scope.
            ASSERT_EQ(sqlite3_prepare_v2(db.db, "UPDATE settings SET value = ?2 WHERE key = ?1", -1, &st, nullptr),
                      SQLITE_OK);
            sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
            sqlite3_finalize(st);
        }
    }

    // Every state the page reported as started, in order.
    static std::vector<nlohmann::json> started_states(AgentProcess& agent) {
        std::vector<nlohmann::json> out;
        for (const auto& line : testing_support::lines_of(agent.stdout_text())) {
            if (line.rfind("REPORT ", 0) != 0) continue;
            auto report = nlohmann::json::parse(line.substr(7), nullptr, false);
            // Matches every step beginning with "started", so "started 0", "started 1" and so on
            // in the clock-in loop all count.
            if (report.is_object() && report.value("step", "").rfind("started", 0) == 0) out.push_back(report["state"]);
        }
        return out;
    }

    // Whether the server got this stopped row: its stop with the row's stop
    // time, or, without a server id, the whole session.
    bool server_took(const storage::PendingSession& row) {
        // With a server id, only a stop request carrying the row's own stop time counts; a stop
        // with another time does not.
        if (row.server_id) {
            for (const auto& r : server_.requests_to("/time-sessions/" + *row.server_id + "/stop"))
                if (r.json().value("stopped_at", "") == row.stopped_at) return true;
            return false;
        }
        // Without a server id, the session must appear by its local id in the body of some sync
        // request.
        for (const auto& r : server_.requests_to("/time-sessions/sync")) {
            const auto body = r.json();
            if (body.contains("sessions") && body["sessions"].is_array())
                for (const auto& session : body["sessions"])
                    if (session.value("id", "") == row.local_id) return true;
        }
        return false;
    }

    // A run that only loads its page; its set-up step has run once the page reports.
    void run_once_more() {
        auto agent = start_with_page("await b.invoke('test_report', {step: 'ready'});");
        ASSERT_EQ(wait_report(*agent, "ready").value("step", ""), "ready") << agent->stderr_text();
        // Killed right after the report: whatever the start-up step does has already happened by
        // then.
        agent->kill();
    }
};

// The page clocks in and out without pause, with random waits between.
const std::string kClockInAndOut = R"js(
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    for (let i = 0; ; i++) {
        const s = await b.invoke('cmd_start_timer', {projectId: 'p' + i, taskId: 't1'});
        await b.invoke('test_report', {step: 'started ' + i, state: s});
        await sleep(Math.random() * 400);
        await b.invoke('cmd_stop_timer', {notes: null});
        await sleep(Math.random() * 60);
    }
)js";

TEST_F(KilledAgent, KillNineAtRandomMomentsLosesNoSessionOnlineOrOffline) {
    // The seed goes into every failure message so a failing run can be replayed.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::set<std::string> reported_local, reported_server;
    for (int round = 0; round < 4; ++round) {
        // Even rounds use the test server; odd rounds use another address and so run offline.
        const bool online = round % 2 == 0;
        SCOPED_TRACE(std::string(online ? "online" : "offline") + " round " + std::to_string(round));
        auto agent = start_with_page(kClockInAndOut, online ? server_.base_url() : "http://127.0.0.1:9");
        ASSERT_EQ(wait_report(*agent, "started 0").value("step", ""), "started 0") << agent->stderr_text();
        // The kill lands between 0 and 1.5 s after the first start, inside a start, a stop or a
        // pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
        agent->kill();
        for (const auto& state : started_states(*agent)) {
            reported_local.insert(state["local_id"].get<std::string>());
            if (state["session_id"].is_string()) reported_server.insert(state["session_id"].get<std::string>());
            // Online starts get a server session id and offline starts never do.
            EXPECT_EQ(state["session_id"].is_string(), online) << state.dump();
        }

        const LeftBehind killed = left_behind();
        ASSERT_EQ(killed.integrity, "ok");
        // At most the session that ran at the kill, and one always while the
        // page's session ran; no offline start row without its record.
        EXPECT_LE(killed.records.size(), 1u);
        for (const auto& row : killed.rows)
            if (!row.stopped_at) {
                EXPECT_TRUE(killed.records.count(row.local_id)) << row.local_id;
            }

        // Ten minutes back makes every record stale to the next run; the aged snapshot keeps the
        // exact times the closed rows must take.
        age_records(std::chrono::minutes(10));
        const LeftBehind aged = left_behind();
        run_once_more();
        const LeftBehind after = left_behind();
        ASSERT_EQ(after.integrity, "ok");
        EXPECT_TRUE(after.records.empty()) << "every stale record is closed";
        for (const auto& row : after.rows) EXPECT_TRUE(row.stopped_at) << "no open row is left: " << row.local_id;

        for (const auto& [local_id, record] : aged.records) {
            SCOPED_TRACE("record " + record.dump());
            const auto* before = killed.row(local_id);
            const auto* row = after.row(local_id);
            ASSERT_NE(row, nullptr);
            // A row already stopped before the kill must come out unchanged, even though a record
            // for it was still present.
            if (before && before->stopped_at) {
                EXPECT_EQ(*row, *before) << "stopped before the kill: the row stays as the stop wrote it";
                continue;
            }
            EXPECT_EQ(row->started_at, record["started_at"]);
            // A stale record is closed at its last sign of life, not at the time the next run
            // finds it.
            EXPECT_EQ(row->stopped_at, record["last_alive_at"].get<std::string>());
            const auto span = support::time::seconds_between(
                *support::time::parse_rfc3339(row->started_at), *support::time::parse_rfc3339(*row->stopped_at));
            // The duration is the span from start to that stop, never below zero: 09:50:00 to
            // 09:52:30 gives 150.
            EXPECT_EQ(row->duration_seconds, std::max<std::int64_t>(span.value_or(0), 0));
            EXPECT_EQ(row->idle_seconds, record["idle_seconds"].get<std::int64_t>());
            EXPECT_EQ(row->project_id, record["project_id"].get<std::string>());
            EXPECT_EQ(row->task_id, "t1");
            if (row->synced_at) {
                EXPECT_TRUE(server_took(*row)) << "synchronised only once the server has it";
            }
            EXPECT_EQ(row->server_id.has_value(), record["server_id"].is_string());
            if (row->server_id) {
                EXPECT_EQ(*row->server_id, record["server_id"].get<std::string>());
            }
        }
    }

    // Every session the page saw start has its stop row; the server's
    // sessions are stopped there already or wait, stopped, in the store.
    const LeftBehind last = left_behind();
    for (const auto& local_id : reported_local) {
        const auto* row = last.row(local_id);
        ASSERT_NE(row, nullptr) << local_id;
        EXPECT_TRUE(row->stopped_at) << local_id;
    }
    // Each server session the page saw must end as a stopped row, and a synchronised one must have
    // its stop on the server.
    for (const auto& server_id : reported_server) {
        SCOPED_TRACE(server_id);
        const auto row = std::find_if(last.rows.begin(), last.rows.end(),
                                      [&](const auto& r) { return r.server_id == server_id; });
        ASSERT_NE(row, last.rows.end());
        EXPECT_TRUE(row->stopped_at);
        if (row->synced_at) {
            EXPECT_TRUE(server_took(*row)) << "synchronised only once the server took the stop";
        }
    }
}

TEST_F(KilledAgent, ARecordIsClosedOnlyWhenStaleAndOnlyByTheInstanceThatRuns) {
    auto killed = start_with_page(kStartSession);
    const auto report = wait_report(*killed, "started");
    ASSERT_TRUE(report.contains("state")) << report.dump() << killed->stderr_text();
    const std::string local_id = report["state"]["local_id"];
    killed->kill();

    // A start right after the kill: the record may still belong to a live agent.
    auto running = start_with_page("await b.invoke('test_report', {step: 'ready'});");
    ASSERT_EQ(wait_report(*running, "ready").value("step", ""), "ready") << running->stderr_text();
    // The record is not yet stale, so the new run leaves it and writes no row.
    EXPECT_EQ(left_behind().records.count(local_id), 1u);
    EXPECT_EQ(left_behind().row(local_id), nullptr);

    // Stale now, but a second start only hands over to the running one.
    age_records(std::chrono::minutes(10));
    // Without a page script this run finds another instance running; it exits with 0 and must not
    // close the now stale record.
    auto second = start(QUORVEL_HARNESS, {{"PELVANE_API_URL", server_.base_url()}});
    EXPECT_EQ(second->wait_exit(30s), std::optional<int>(0)) << second->stderr_text();
    EXPECT_EQ(left_behind().records.count(local_id), 1u);
    EXPECT_EQ(left_behind().row(local_id), nullptr);
    // Only once the running instance is gone can a new run take the record over.
    running->kill();

    run_once_more();
    const LeftBehind after = left_behind();
    EXPECT_TRUE(after.records.empty());
    const auto* row = after.row(local_id);
    ASSERT_NE(row, nullptr);
    // The closed row keeps the server id the session got when it started.
    EXPECT_EQ(row->server_id, report["state"]["session_id"].get<std::string>());
    EXPECT_TRUE(row->stopped_at);
    if (row->synced_at) {
        EXPECT_TRUE(server_took(*row));
    }
    EXPECT_NE(testing_support::read_text(log_file()).find("Session " + local_id + " was left running by a run that ended"),
              std::string::npos);
}

}  // namespace
