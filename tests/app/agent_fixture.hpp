#pragma once
// A fixture for tests that run the agent as its own process on the test
// display, with its own data folder, session bus and desktop tools.
#include "tests/app/agent_process.hpp"
#include "tests/support/standin_tools.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/workspace_server.hpp"
#include "tests/support/x11_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

inline constexpr const char* kAgentEmail = "ada@example.com";
inline const nlohmann::json kAgentUser = {{"id", "u1"}, {"email", kAgentEmail}, {"full_name", "Ada"},
                                          {"avatar_url", nullptr}, {"timezone", nullptr}};
inline const nlohmann::json kAgentWorkspace = {
    {"id", "w1"}, {"name", "W"}, {"slug", "w"}, {"role", "member"}, {"plan", nullptr}};

class AgentFixture : public ::testing::Test {
protected:
    using Env = std::map<std::string, std::optional<std::string>>;
    static constexpr auto kWindowLimit = std::chrono::seconds(60);  // a cold start builds the web process's caches

    void SetUp() override {
        if (!std::getenv("DISPLAY")) {
            if (std::getenv("CI")) FAIL() << "CI runs these tests under scripts/with-desktop.sh";
            GTEST_SKIP() << "needs an X display (scripts/with-desktop.sh)";
        }
        ASSERT_TRUE(x11_.connected());
        ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
        data_ = tmp_.path() / "data";
        std::filesystem::create_directories(data_);
    }

    Env env() const {
        return {{"XDG_DATA_HOME", data_.string()},
                {"HOME", (tmp_.path() / "home").string()},
                {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                {"PATH", tools_.path()},
                {"PELVANE_LOG", std::nullopt},
                {"PELVANE_API_URL", "http://127.0.0.1:9"}};
    }

    std::unique_ptr<AgentProcess> start(const std::filesystem::path& exe, const Env& overrides = {}) {
        auto vars = env();
        for (const auto& [k, v] : overrides) vars[k] = v;
        return std::make_unique<AgentProcess>(exe, tmp_.path(), vars);
    }

    // Starts `harness` (the agent with a page of the test's) with a page that
    // runs `script` (inside an async function, with `b` the bridge) once it
    // has loaded, against the server at `api_url`.
    std::unique_ptr<AgentProcess> start_page_agent(const std::filesystem::path& harness, const std::string& script,
                                                   const std::string& api_url, Env extra = {}) {
        const auto page = tmp_.path() / "page.html";
        std::ofstream(page) << "<!doctype html><html><body><script>(async () => { const b = window.__PELVANE__; try { " +
                                   script +
                                   " } catch (e) { await b.invoke('test_report', {error: String(e)}); } })();"
                                   "</script></body></html>";
        extra["QUORVEL_TEST_PAGE"] = page.string();
        extra["PELVANE_API_URL"] = api_url;
        return start(harness, extra);
    }

    // The page's report with this step, keys in the order the page got
    // them; null when none came.
    nlohmann::ordered_json wait_report(AgentProcess& agent, const std::string& step) {
        nlohmann::ordered_json found;
        eventually([&] {
            for (const auto& line : lines_of(agent.stdout_text())) {
                if (line.rfind("REPORT ", 0) != 0) continue;
                auto report = nlohmann::ordered_json::parse(line.substr(7));
                if (report.value("step", "") == step || report.contains("error")) found = report;
            }
            return !found.is_null() || !agent.running();
        }, kWindowLimit);
        return found;
    }

    // A window manager on the test display, so that minimising and focus
    // mean something; it ends with the fixture.
    void start_window_manager() {
        window_manager_ = std::make_unique<AgentProcess>("/usr/bin/openbox", tmp_.path(), Env{});
    }

    std::vector<xcb_window_t> agent_windows() { return x11_.windows_named("Pelvane"); }

    xcb_window_t wait_for_window(AgentProcess& agent) {
        xcb_window_t found = 0;
        eventually([&] {
            auto w = agent_windows();
            if (!w.empty()) found = w.front();
            return found != 0 || !agent.running();
        }, kWindowLimit);
        return found;
    }

    std::filesystem::path log_file() const {
        return data_ / "com.quorvel.desktop" / "logs" / "quorvel_rCURRENT.log";
    }
    std::filesystem::path token_dir() const { return data_ / "Pelvane" / "com.quorvel.desktop"; }

    // A signed-in user for the agent to find at its start: an account on
    // `server` and the token files of a sign-in to it, with device "dev-1".
    void write_signed_in(WorkspaceServer& server) {
        server.add_account(kAgentEmail, "pw", kAgentUser, kAgentWorkspace);
        const auto tokens = server.issue_tokens(kAgentEmail).value();
        std::filesystem::create_directories(token_dir());
        std::ofstream(token_dir() / "access_token.txt") << tokens.access_token;
        std::ofstream(token_dir() / "refresh_token.txt") << tokens.refresh_token;
        std::ofstream(token_dir() / "profile.txt")
            << nlohmann::json::array({kAgentUser, kAgentWorkspace, "dev-1"}).dump();
    }
    std::filesystem::path store_file() const { return data_ / "Pelvane" / "storage" / "quorvel.db"; }

    TempDir tmp_;
    // The agent runs desktop tools at every start; only stand-ins answer
    // it, while the test's own gdbus queries of the private bus stay real.
    DesktopStandins tools_{StandinTools::ForChildrenOnly{}};
    PrivateBus bus_;
    std::unique_ptr<AgentProcess> window_manager_;
    X11Probe x11_;
    std::filesystem::path data_;
};

}  // namespace testing_support
