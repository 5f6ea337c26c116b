// The shipped agent with its own page, driven as a user would: pointer and
// keyboard events through the X server (XTEST, via xdotool), checked on what
// the window shows, the requests the workspace server received and the files
// the core keeps.
#include "tests/app/agent_fixture.hpp"
#include "tests/support/workspace_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <cstdint>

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

    testing_support::WorkspaceServer server_;
    xcb_window_t window_ = 0;
};

TEST_F(ShippedPage, SignInWrongThenRightShowsTheTrackerRefreshesAndSignOutReturns) {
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

    // The footer's refresh runs the workspace load again, device registration first.
    ASSERT_TRUE(server_.wait_for_requests("/devices/register", 1, 20s));
    click(30, 571);
    EXPECT_TRUE(server_.wait_for_requests("/devices/register", 2, 20s)) << "the refresh sent nothing";

    click(380, 20);
    ASSERT_TRUE(server_.wait_for_requests("/auth/logout", 1, 20s));
    EXPECT_TRUE(eventually([&] { return shows_sign_in(); }, 20s)) << "sign-out did not bring the sign-in view back";
    EXPECT_TRUE(agent->running());
}

}  // namespace
