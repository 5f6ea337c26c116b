// The three workspace commands as the page reaches them: through the page
// bridge and the dispatcher of the shipped agent (with a test page), against
// the test workspace server and a stand-in browser registered for http in
// the agent's own XDG folders.
#include "tests/app/agent_fixture.hpp"
#include "tests/support/workspace_server.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

class WorkspaceCommandsThroughThePage : public testing_support::AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The agent starts signed in to this server, so every command sends its calls here.
        write_signed_in(server_);
        const auto apps = data_ / "applications";
        std::filesystem::create_directories(apps);
        std::filesystem::create_directories(tmp_.path() / "config");
        const auto program = tmp_.path() / "stand-in-browser";
        // The script silences its own output and appends its first argument, the URL, as one line
        // to opened.txt, so each open adds a line the test can read back.
        std::ofstream(program) << "#!/bin/sh\nexec >/dev/null 2>&1 </dev/null\nprintf '%s\\n' \"$1\" >> '"
                               << opened_file().string() << "'\n";
        // owner_all sets the execute bit, which the Exec line of the desktop entry needs.
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        // The %u placeholder hands the URL to the script, and the MimeType line lets this entry
        // handle http links.
        std::ofstream(apps / "pelvane-stand-in-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" << program.string()
            << " %u\nMimeType=x-scheme-handler/http;\nNoDisplay=true\n";
        // This mimeapps.list makes that entry the default http handler; desktop_dirs points the
        // agent's XDG_CONFIG_HOME at its folder.
        std::ofstream(tmp_.path() / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=pelvane-stand-in-browser.desktop\n";
    }

    std::filesystem::path opened_file() const { return tmp_.path() / "opened.txt"; }

    // The user's own folders come before the system's, so the stand-in is
    // the default; the system folders stay for the toolkit's own files.
    Env desktop_dirs() const { return {{"XDG_CONFIG_HOME", (tmp_.path() / "config").string()}}; }

    testing_support::WorkspaceServer server_;
};

TEST_F(WorkspaceCommandsThroughThePage, TheDispatcherRunsTheThreeCommands) {
    // interval_min 5 lies below the floor of 10, so the hydrated policy logged below reads
    // 10..900s even though the page receives the 5 unchanged.
    const nlohmann::json workspace = {
        {"projects", nlohmann::json::array({{{"id", "p1"}, {"name", "Site"}}})},
        {"tasks", nlohmann::json::array({{{"id", "t1"}, {"title", "Page"}, {"projectId", "p1"}}})},
        {"screenshot_policy", {{"enabled", false}, {"interval_min", 5}}}};
    const nlohmann::json sessions = {{"data", nlohmann::json::array({{{"id", "s1"}, {"durationSeconds", 60}}})}};
    server_.set_desktop_sync(workspace);
    server_.set_time_sessions(sessions);

    // settle turns each rejection into an {error} object instead of ending the script, so all five
    // results reach the single done report, including the refused calls.
    auto agent = start_page_agent(QUORVEL_HARNESS, R"js(
        const settle = (p) => p.then((value) => ({ok: value}), (error) => ({error}));
        const workspace = await settle(b.invoke('cmd_sync_workspace', {}));
        const recent = await settle(b.invoke('cmd_recent_sessions', {userId: 'u1', from: '2024-05-01', to: '2024-05-16'}));
        const missing = await settle(b.invoke('cmd_recent_sessions', {userId: 'u1', from: '2024-05-01'}));
        const wrongType = await settle(b.invoke('cmd_recent_sessions', {userId: 7, from: 'a', to: 'b'}));
        const dashboard = await settle(b.invoke('cmd_open_dashboard', {}));
        await b.invoke('test_report', {step: 'done', workspace, recent, missing, wrongType, dashboard});
    )js", server_.base_url(), desktop_dirs());
    // Blocks until the page reports the step named done; stderr is printed on failure to show why
    // it never got there.
    const auto report = wait_report(*agent, "done");
    ASSERT_TRUE(report.is_object() && report.value("step", "") == "done") << report.dump() << agent->stderr_text();

    EXPECT_EQ(nlohmann::json(report["workspace"]), nlohmann::json({{"ok", workspace}}));
    EXPECT_NE(testing_support::read_text(log_file()).find("screenshot policy hydrated: enabled=false interval=10..900s"),
              std::string::npos);

    EXPECT_EQ(nlohmann::json(report["recent"]), nlohmann::json({{"ok", sessions}}));
    // Only the first recent-sessions call had a string userId and both dates; the other two failed
    // argument checking inside the agent, so the server saw a single list request.
    const auto listed = server_.requests_to("/time-sessions");
    ASSERT_EQ(listed.size(), 1u) << "the refused calls sent nothing";
    // The agent adds per_page=200 itself; the page passed only the user and the two dates.
    EXPECT_EQ(listed[0].target, "/v1/time-sessions?user_id=u1&from=2024-05-01&to=2024-05-16&per_page=200");
    // A missing key is named in the error text, and that text is what the page's promise rejects
    // with.
    EXPECT_EQ(report["missing"]["error"],
              "invalid args `to` for command `cmd_recent_sessions`: command cmd_recent_sessions missing required key to");
    // rfind with position 0 checks only the prefix, leaving the rest of the wrong-type message
    // unpinned.
    EXPECT_EQ(report["wrongType"]["error"].get<std::string>().rfind(
                  "invalid args `userId` for command `cmd_recent_sessions`: ", 0),
              0u)
        << report["wrongType"].dump();

    // The command resolves with null before the browser has run, so the file is polled for up to
    // ten seconds.
    EXPECT_EQ(nlohmann::json(report["dashboard"]), nlohmann::json({{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(opened_file()); }, 10s));
    // The dashboard URL is the API base URL with /app appended, written as one line by one open.
    EXPECT_EQ(testing_support::read_text(opened_file()), server_.base_url() + "/app\n");
}

}  // namespace
