// The shipped agent driven by a small page of the test's through the real
// page bridge, talking to the test workspace server.
#include "tests/app/agent_fixture.hpp"
#include "tests/support/workspace_server.hpp"

#include "storage/local_store.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

namespace {

using namespace std::chrono_literals;
using testing_support::AgentProcess;
using testing_support::Endpoint;
using testing_support::eventually;
using testing_support::Failure;
using Clock = std::chrono::steady_clock;

const nlohmann::json kUser = {{"id", "u1"}, {"email", "ada@example.com"}, {"full_name", "Ada"},
                              {"avatar_url", nullptr}, {"timezone", nullptr}};
const nlohmann::json kWorkspace = {{"id", "w1"}, {"name", "W"}, {"slug", "w"}, {"role", "member"}, {"plan", nullptr}};

class ShippedAgent : public testing_support::AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        server_.add_account("ada@example.com", "pw", kUser, kWorkspace);
        auto tokens = server_.issue_tokens("ada@example.com").value();
        std::filesystem::create_directories(token_dir());
        write(token_dir() / "access_token.txt", tokens.access_token);
        write(token_dir() / "refresh_token.txt", tokens.refresh_token);
        write(token_dir() / "profile.txt", nlohmann::json::array({kUser, kWorkspace, "dev-1"}).dump());
    }

    static void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

    // Starts the agent with a page that runs `script` (inside an async
    // function, with `b` the bridge) once it has loaded.
    std::unique_ptr<AgentProcess> start_with_page(const std::string& script) {
        const auto page = tmp_.path() / "page.html";
        write(page, "<!doctype html><html><body><script>(async () => { const b = window.__PELVANE__; try { " +
                        script + " } catch (e) { await b.invoke('test_report', {error: String(e)}); } })();"
                        "</script></body></html>");
        return start(QUORVEL_HARNESS, {{"QUORVEL_TEST_PAGE", page.string()}, {"PELVANE_API_URL", server_.base_url()}});
    }

    // The page's report with this step, keys in the order the page got
    // them; null when none came.
    nlohmann::ordered_json wait_report(AgentProcess& agent, const std::string& step) {
        nlohmann::ordered_json found;
        eventually([&] {
            for (const auto& line : testing_support::lines_of(agent.stdout_text())) {
                if (line.rfind("REPORT ", 0) != 0) continue;
                auto report = nlohmann::ordered_json::parse(line.substr(7));
                if (report.value("step", "") == step || report.contains("error")) found = report;
            }
            return !found.is_null() || !agent.running();
        }, kWindowLimit);
        return found;
    }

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
        if (pclose(pipe) != 0) return std::nullopt;
        return out;
    }

    // A tray host's stand-in on the test bus.
    void start_tray_host() {
        tray_host_ = std::make_unique<AgentProcess>(QUORVEL_FAKE_WATCHER, tmp_.path(),
                                                    Env{{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}});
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
        const auto space = item.find(' ');
        const std::string name = item.substr(0, space), path = item.substr(space + 1);
        const auto menu_property = gdbus("--dest " + name + " --object-path " + path +
                                         " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu");
        ASSERT_TRUE(menu_property);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(*menu_property, m, std::regex("'(/[^']*)'"))) << *menu_property;
        const std::string menu = m[1];
        const auto layout = gdbus("--dest " + name + " --object-path " + menu +
                                  " --method com.canonical.dbusmenu.GetLayout 0 -- -1 '[]'");
        ASSERT_TRUE(layout);
        ASSERT_TRUE(std::regex_search(*layout, m, std::regex(R"re(\((\d+), \{[^}]*'label': <')re" + label + "'>")))
            << *layout;
        ASSERT_TRUE(gdbus("--dest " + name + " --object-path " + menu + " --method com.canonical.dbusmenu.Event " +
                          m[1].str() + " clicked '<int32 0>' 0"));
    }

    testing_support::WorkspaceServer server_;
    std::unique_ptr<AgentProcess> tray_host_;
};

const std::string kStartSession =
    "const s = await b.invoke('cmd_start_timer', {projectId: 'p1', taskId: 't1'});"
    "await b.invoke('test_report', {step: 'started', state: s});";

TEST_F(ShippedAgent, CloseWithNoSessionRunningExitsAtOnceAndSendsNothing) {
    auto agent = start_with_page("await b.invoke('test_report', {step: 'ready'});");
    ASSERT_EQ(wait_report(*agent, "ready").value("step", ""), "ready") << agent->stderr_text();
    const xcb_window_t window = wait_for_window(*agent);
    ASSERT_NE(window, 0u);
    server_.clear_requests();

    const auto asked = Clock::now();
    ASSERT_TRUE(x11_.request_close(window));
    EXPECT_EQ(agent->wait_exit(20s), std::optional<int>(0)) << agent->stderr_text();
    EXPECT_LT(Clock::now() - asked, 4s) << "nothing to stop: no reason to wait for the bound";
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ShippedAgent, CloseWhileTheServerDoesNotAnswerExitsAfterFiveSecondsWithTheStopStored) {
    auto agent = start_with_page(kStartSession);
    const auto report = wait_report(*agent, "started");
    ASSERT_TRUE(report.contains("state")) << report.dump() << agent->stderr_text();
    ASSERT_TRUE(report["state"]["running"].get<bool>());
    const std::string server_id = report["state"]["session_id"];
    server_.fail(Endpoint::prefix("POST", "/time-sessions/"), Failure::delay(60s));
    const xcb_window_t window = wait_for_window(*agent);
    ASSERT_NE(window, 0u);

    const auto asked = Clock::now();
    ASSERT_TRUE(x11_.request_close(window));
    EXPECT_EQ(agent->wait_exit(30s), std::optional<int>(0)) << agent->stderr_text();
    const auto took = Clock::now() - asked;
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 15s);
    EXPECT_EQ(server_.requests_to("/time-sessions/" + server_id + "/stop").size(), 1u);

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
    ASSERT_TRUE(eventually([&] { return stop_sent() || !agent->running(); }, 10s)) << "the first close is stopping";
    ASSERT_TRUE(x11_.request_close(window));
    EXPECT_EQ(agent->wait_exit(20s), std::optional<int>(0)) << agent->stderr_text();
    EXPECT_LT(Clock::now() - asked, 4s);
}

TEST_F(ShippedAgent, PageCommandsGoThroughTheBridgeAndTheDispatcher) {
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
    EXPECT_EQ(login["user"].dump(),
              R"({"id":"u1","email":"ada@example.com","full_name":"Ada","avatar_url":null,"timezone":null})");
    EXPECT_EQ(login["workspace"].dump(), R"({"id":"w1","name":"W","slug":"w","role":"member","plan":null})");
    EXPECT_TRUE(login["device_id"].is_null());
    EXPECT_EQ(report["session"], login);
    EXPECT_EQ(report["timer"].dump(),
              R"({"session_id":null,"local_id":null,"started_at_iso":null,"project_id":null,"task_id":null,"running":false,"idle_seconds_accumulated":0})");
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
    EXPECT_TRUE(report["idle"].is_number_unsigned()) << report.dump();
}

TEST_F(ShippedAgent, TrayOpenBringsTheWindowBack) {
    start_window_manager();
    start_tray_host();
    auto agent = start_with_page("await b.invoke('test_report', {step: 'ready'});");
    const std::string item = registered_item(*agent);
    ASSERT_FALSE(item.empty()) << agent->stderr_text();
    const xcb_window_t window = wait_for_window(*agent);
    ASSERT_NE(window, 0u);
    ASSERT_EQ(std::system(("xdotool windowminimize --sync " + std::to_string(window)).c_str()), 0);
    ASSERT_TRUE(eventually([&] { return !x11_.viewable(window); }, 10s));

    choose_tray_item(item, "Open Pelvane");
    EXPECT_TRUE(eventually([&] { return x11_.viewable(window) && x11_.active_window() == window; }, 10s));

    // A host reports a left click on the icon as Activate.
    const auto space = item.find(' ');
    const std::string on_item = "--dest " + item.substr(0, space) + " --object-path " + item.substr(space + 1) +
                                " --method org.kde.StatusNotifierItem.";
    ASSERT_EQ(std::system(("xdotool windowminimize --sync " + std::to_string(window)).c_str()), 0);
    ASSERT_TRUE(eventually([&] { return !x11_.viewable(window); }, 10s));
    // The indicator library itself may answer the call with an error; what
    // counts is that the click reaches the agent.
    (void)gdbus(on_item + "Activate 0 0");
    EXPECT_TRUE(eventually([&] { return x11_.viewable(window); }, 10s));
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
    EXPECT_TRUE(pending_rows().empty()) << "the live stop succeeded: the row is marked synchronised";
    EXPECT_NE(testing_support::read_text(log_file()).find("on-exit: session " + server_id + " stopped and synced."),
              std::string::npos);
}

}  // namespace
