// The refresh task with waits of milliseconds instead of hours, against the
// test workspace server.
#include "auth/token_refresh.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "auth/account.hpp"
#include "tests/auth/command_env.hpp"

namespace {

using namespace std::chrono_literals;
using auth_testing::CommandTest;
using auth_testing::count_of;
using testing_support::Endpoint;
using testing_support::Failure;

constexpr auto kNever = 1h;  // a period no test outlives
constexpr const char* kSucceededText = "Proactive token refresh succeeded.";
// Matched as the prefix of the warning; the failure reason follows it.
constexpr const char* kFailedText = "Proactive token refresh failed (will retry in 23h): ";

class TokenRefreshTest : public CommandTest {
protected:
    // passes_ counts how often the loop asks for the state, which these tests read as one count
    // per pass.
    void start_loop(runtime::Clock::duration first_wait, runtime::Clock::duration period) {
        rt_.spawn(auth::detail::token_refresh_loop(
            [this]() -> state::AppState& {
                ++passes_;
                return state_;
            },
            first_wait, period));
    }

    // Polls until `done` holds; false when it never did.
    static bool eventually(const std::function<bool()>& done) {
        // Bounded by the shared hang limit, so a stuck loop fails the test instead of hanging it.
        const auto give_up = std::chrono::steady_clock::now() + runtime_test::kHangLimit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // The captured log is shared across tests, so each test compares counts against a value taken
    // before it acts.
    static std::size_t log_count(const char* needle) { return count_of(testing_support::captured_log(), needle); }

    // A log line at `level` from the refresh task's file whose message begins with `message`.
    static bool logged_line(const std::string& level, const std::string& message) {
        // Anchors on level, target and source file. The line number matches as any digits, and the
        // message is escaped so its dots and parentheses match literally.
        const std::regex line("\\] " + level + " \\[quorvel_desktop_lib::auth\\] src/auth/token_refresh\\.cpp:[0-9]+: " +
                              escaped(message));
        const std::string text = testing_support::captured_log();
        return std::regex_search(text, line);
    }
    static std::string escaped(const std::string& text) {
        // Every regex metacharacter; $& in the replacement puts the matched character back after a
        // backslash.
        static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
        return std::regex_replace(text, special, R"(\$&)");
    }

    // Written by the loop and read by the polling test thread, hence atomic.
    std::atomic<int> passes_{0};
};

TEST_F(TokenRefreshTest, WithoutARefreshTokenAPassSendsAndLogsNothing) {
    state::AuthState tokens_without_refresh = signed_in();
    // The access token stays; only the missing refresh token should make each pass do nothing.
    tokens_without_refresh.refresh_token.reset();
    set_state(tokens_without_refresh);
    const auto logged_before = log_count("Proactive token refresh");

    start_loop(1ms, 1ms);
    // The third pass begins only once the first two are over.
    ASSERT_TRUE(eventually([&] { return passes_ >= 3; }));

    // Three passes with no request and no new log line show that a missing refresh token is
    // skipped quietly.
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(log_count("Proactive token refresh"), logged_before);
    EXPECT_EQ(current(), tokens_without_refresh);
}

TEST_F(TokenRefreshTest, ARenewalStoresTheNewPairAndWritesTheFiles) {
    // Only the refresh token counts: a state without access token is renewed too.
    state::AuthState before = signed_in("dev-0");
    before.access_token.reset();
    set_state(before);
    const std::string profile_before = *files().at("profile");
    const auto succeeded_before = log_count(kSucceededText);

    // kNever keeps a second pass from starting during the test, so exactly one renewal is seen.
    start_loop(1ms, kNever);
    ASSERT_TRUE(eventually([&] { return log_count(kSucceededText) > succeeded_before; }));

    const auto sent = server_.requests_to("/auth/refresh");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // The renewal sends the refresh token in the JSON body and sends no Authorization header.
    EXPECT_EQ(sent[0].body, R"({"refresh_token":")" + *before.refresh_token + R"("})");
    EXPECT_FALSE(sent[0].header("Authorization"));

    const state::AuthState after = current();
    ASSERT_TRUE(after.access_token && after.refresh_token);
    EXPECT_NE(after.refresh_token, before.refresh_token);
    EXPECT_EQ(after.user, before.user);
    EXPECT_EQ(after.workspace, before.workspace);
    EXPECT_EQ(after.device_id, before.device_id);
    const auto written = files();
    EXPECT_EQ(written.at("access_token"), after.access_token);
    EXPECT_EQ(written.at("refresh_token"), after.refresh_token);
    // Only the two token files change; the profile file stays byte-identical.
    EXPECT_EQ(written.at("profile"), profile_before);
    EXPECT_TRUE(logged_line("INFO", kSucceededText));
    EXPECT_EQ(passes_, 1) << "the next pass waits a whole period";
}

TEST_F(TokenRefreshTest, AFailedRenewalLogsOneWarningAndChangesNothing) {
    struct Case {
        const char* what;
        std::optional<Failure> answer;
        std::optional<std::string> refresh_token;  // none: one the server issued
        const char* reason;
    };
    // A 500 answer, a refresh token the server never issued, and an answer missing a field. Each
    // must log one warning with its reason and leave the state and files untouched.
    const Case cases[] = {
        {"server refusal", Failure::status(500, "boom"), std::nullopt, "server error 500: boom"},
        {"unknown refresh token", std::nullopt, "not-issued", "unauthenticated"},
        {"answer lacks a token", Failure::raw_body(R"({"data":{"access_token":"a"}})"), std::nullopt,
         "json error: missing field `refresh_token`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset so one case's failure does not leak into the next; loops from earlier cases wait
        // kNever before another pass.
        server_.reset_failures();
        if (c.answer) server_.fail(Endpoint::exact("POST", "/auth/refresh"), *c.answer);
        state::AuthState before = signed_in("dev-0");
        if (c.refresh_token) before.refresh_token = c.refresh_token;
        set_state(before);
        const auto files_before = files();
        const auto failed_before = log_count(kFailedText);
        const auto succeeded_before = log_count(kSucceededText);

        start_loop(1ms, kNever);
        ASSERT_TRUE(eventually([&] { return log_count(kFailedText) > failed_before; }));

        // Exactly one new warning: the failure is not retried within the test.
        EXPECT_EQ(log_count(kFailedText), failed_before + 1);
        EXPECT_TRUE(logged_line("WARN", std::string(kFailedText) + c.reason));
        EXPECT_EQ(log_count(kSucceededText), succeeded_before);
        EXPECT_EQ(current(), before);
        EXPECT_EQ(files(), files_before);
    }
}

TEST_F(TokenRefreshTest, ARenewalAnsweredAfterASignOutBringsNoTokensBack) {
    // The delayed answer leaves time to sign out while the renewal is in flight.
    server_.fail(Endpoint::exact("POST", "/auth/refresh"), Failure::delay(500ms));
    set_state(signed_in());
    const auto dropped_before = log_count("Proactive token refresh answer dropped");
    const auto succeeded_before = log_count(kSucceededText);

    start_loop(1ms, kNever);
    // Waits until the server has received the refresh request, so the sign-out comes after it was
    // sent.
    ASSERT_TRUE(server_.wait_for_requests("/auth/refresh", 1, runtime_test::kHangLimit));
    run(auth::cmd_logout(state_));
    // Either outcome ends the wait; the checks below then require that the answer was dropped, not
    // stored.
    ASSERT_TRUE(eventually([&] {
        return log_count("Proactive token refresh answer dropped") > dropped_before ||
               log_count(kSucceededText) > succeeded_before;
    }));

    // The late answer must restore tokens neither in memory nor on disk.
    EXPECT_EQ(current(), state::AuthState{});
    EXPECT_EQ(files().at("access_token"), std::nullopt);
    EXPECT_EQ(files().at("refresh_token"), std::nullopt);
    EXPECT_EQ(log_count(kSucceededText), succeeded_before);
}

}  // namespace
