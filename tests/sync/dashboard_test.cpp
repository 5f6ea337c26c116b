// The dashboard link, opened through the framework's URL facility with a
// stand-in browser: a desktop entry for https in the test's own XDG data
// folder, whose program records the URL it was given.
//
// GLib reads the XDG folders once per process, so they are set up once for
// this whole test program, before anything asks GIO for a handler.
#include "sync/dashboard.hpp"

#include "framework/app_core.hpp"
#include "tests/app/agent_process.hpp"
#include "tests/support/state_fixture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// How long the stand-in lingers after recording, so that a command that
// waited for the browser would be seen waiting.
constexpr int kBrowserLingers = 20;

// A gtest environment, so SetUp runs once before any test and before GIO first looks up a handler;
// the record path is static so fixtures reach it without the instance.
class StandInBrowser : public ::testing::Environment {
public:
    static std::filesystem::path record_file() { return dir_->path() / "opened.txt"; }

    void SetUp() override {
        dir_ = std::make_unique<TempDir>();
        const auto root = dir_->path();
        const auto apps = root / "data" / "applications";
        std::filesystem::create_directories(apps);
        std::filesystem::create_directories(root / "config");
        const auto program = root / "stand-in-browser";
        std::ofstream(program) << "#!/bin/sh\nexec >/dev/null 2>&1 </dev/null\nprintf '%s\\n' \"$1\" >> '" << record_file().string()
                               << "'\nsleep " << kBrowserLingers << "\n";
        // owner_all makes the script executable for the entry's Exec line.
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        // %u passes the URL as one argument; NoDisplay keeps the entry out of menus.
        std::ofstream(apps / "pelvane-stand-in-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" << program.string()
            << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
        std::ofstream(root / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=pelvane-stand-in-browser.desktop\n";
        env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (root / "data").c_str()));
        env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (root / "config").c_str()));
        // The system folders point at paths that do not exist, so no installed browser can answer
        // instead.
        env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_DIRS", (root / "no-system-data").c_str()));
        env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_DIRS", (root / "no-system-config").c_str()));
        // The variables must be set before this first lookup, since GLib reads the XDG folders
        // once per process.
        GAppInfo* handler = g_app_info_get_default_for_uri_scheme("https");
        ASSERT_NE(handler, nullptr) << "the stand-in browser is not registered";
        EXPECT_STREQ(g_app_info_get_id(handler), "pelvane-stand-in-browser.desktop");
        g_object_unref(handler);
    }

    void TearDown() override {
        // The environment is restored before the folder it names is removed.
        env_.clear();
        dir_.reset();
    }

private:
    static inline std::unique_ptr<TempDir> dir_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Registering during static initialisation adds the environment before the tests run; gtest takes
// ownership of it.
const auto* const kBrowser = ::testing::AddGlobalTestEnvironment(new StandInBrowser);

class DashboardTest : public testing_support::StateTest {
protected:
    // Each test starts with no record; a missing file is not an error for remove.
    DashboardTest() { std::filesystem::remove(StandInBrowser::record_file()); }

    std::vector<std::string> opened() {
        std::vector<std::string> lines;
        std::ifstream in(StandInBrowser::record_file());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    support::Status<std::string> open_dashboard(std::string api_url) {
        state_.api_url = std::move(api_url);
        return sync_::cmd_open_dashboard(state_, app_);
    }

    framework::AppHandle app_{std::make_shared<framework::detail::AppCore>()};
};

// The cases show the rule: trailing slashes go, then "api." is removed only where it starts the
// host, case-sensitively and once, and "/app" is appended; only slashes or nothing gives "/app".
TEST(DashboardUrl, DropsTrailingSlashesAndTheFirstApiDotThenAppendsApp) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.example.com//", "https://example.com/app"},
        {"https://api.example.com", "https://example.com/app"},
        {"https://example.com/base/", "https://example.com/base/app"},
        {"https://api.example.com/x://api.y/", "https://example.com/x://api.y/app"},
        {"https://API.example.com", "https://API.example.com/app"},
        {"https://myapi.example.com", "https://myapi.example.com/app"},
        {"///", "/app"},
        {"", "/app"},
    };
    for (auto [base, url] : cases) EXPECT_EQ(sync_::dashboard_url(base), url) << base;
}

TEST_F(DashboardTest, TheBrowserGetsTheLinkAndTheCommandDoesNotWaitForIt) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.example.com//", "https://example.com/app"},
        {"https://example.com/base", "https://example.com/base/app"},
    };
    std::vector<std::string> expected;
    for (auto [base, url] : cases) {
        SCOPED_TRACE(base);
        const auto asked = std::chrono::steady_clock::now();
        const auto opened_it = open_dashboard(base);
        ASSERT_TRUE(opened_it.ok()) << opened_it.error();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(kBrowserLingers / 2))
            << "the command waited for the browser";
        expected.push_back(url);
        // The launch is asynchronous, so the record is polled until it holds one line per link
        // opened so far.
        EXPECT_TRUE(testing_support::eventually([&] { return opened().size() == expected.size(); }, 10s));
        EXPECT_EQ(opened(), expected);
    }
    // Opening the dashboard sends nothing to the workspace server.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DashboardTest, AFailedLaunchAnswersItsErrorText) {
    // No handler is registered for this scheme.
    const auto opened_it = open_dashboard("pelvane-no-browser://api.example.com");
    ASSERT_FALSE(opened_it.ok());
    GError* error = nullptr;
    // The same launch done directly gives the text the command must answer; this URL is the
    // dashboard form of the one above.
    EXPECT_FALSE(g_app_info_launch_default_for_uri("pelvane-no-browser://example.com/app", nullptr, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(opened_it.error(), error->message) << "the launcher's own text, unchanged";
    g_error_free(error);
    EXPECT_TRUE(opened().empty());
}

}  // namespace
