// Signing in, signing out and reading the state, over loopback HTTP with
// real token files.
#include "auth/account.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <string>

#include "auth/device.hpp"
#include "auth/records.hpp"
#include "tests/auth/command_env.hpp"

namespace {

using namespace std::chrono_literals;
using auth_testing::CommandTest;
using auth_testing::kUser;
using auth_testing::kWorkspace;
using testing_support::Endpoint;
using testing_support::Failure;

constexpr const char* kSignedOutProfile = "[null,null,null]";
constexpr const char* kUserJson =
    R"({"id":"u-1","email":"ada@example.com","full_name":"Ada Lovelace",)"
    R"("avatar_url":"https://img.example.com/a.png","timezone":"UTC"})";
constexpr const char* kWorkspaceJson = R"({"id":"w-1","name":"Analytical","slug":"analytical","role":"admin","plan":"pro"})";

using AccountTest = CommandTest;

// The untrimmed email and the password with a quote and a trailing space must arrive unchanged,
// with only JSON escaping applied. The body keys come out in sorted order. The fingerprint is
// computed through auth::device::fingerprint_hash rather than hard-coded, so the expectation
// follows whatever the device yields.
TEST_F(AccountTest, SignInSendsItsBodyInKeyOrderWithTheArgumentsAsGiven) {
    // The account is registered under exactly these untrimmed credentials, so the assertion that
    // follows holds only if the command sends them as given.
    server_.add_account("  ada@example.com ", "p\"w ", kUser, kWorkspace);

    auto result = run(auth::cmd_login(state_, "  ada@example.com ", "p\"w "));

    ASSERT_TRUE(result) << result.error().text();
    const auto sent = server_.requests_to("/auth/login");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, R"({"client_type":"desktop_windows","device_fingerprint":")" +
                                auth::device::fingerprint_hash() +
                                R"(","email":"  ada@example.com ","password":"p\"w "})");
    // A sign-in request must carry no Authorization header at all, not even an empty one.
    EXPECT_FALSE(sent[0].header("Authorization"));
}

TEST_F(AccountTest, SignInStoresTheAnswerKeepsTheDeviceIdAndWritesTheFiles) {
    // Only the device id is set beforehand; the expected JSON below requires dev-7 to survive the
    // sign-in alongside the new tokens and records.
    set_state(state::AuthState{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "dev-7"});

    auto result = run(auth::cmd_login(state_, "ada@example.com", "pw"));

    ASSERT_TRUE(result) << result.error().text();
    const state::AuthState& signed_in = *result;
    // The tokens are minted by the loopback server, so the expected JSON is built from whatever
    // the result holds instead of fixed strings.
    ASSERT_TRUE(signed_in.access_token && signed_in.refresh_token);
    // The server lists its keys in another order: the result keeps the records' own.
    EXPECT_EQ(auth::to_ordered_json(signed_in).dump(),
              R"({"access_token":")" + *signed_in.access_token + R"(","refresh_token":")" +
                  *signed_in.refresh_token + R"(","user":)" + kUserJson + R"(,"workspace":)" + kWorkspaceJson +
                  R"(,"device_id":"dev-7"})");
    // The returned state, the shared state and a fresh session read must all agree.
    EXPECT_EQ(current(), signed_in);
    EXPECT_EQ(run(auth::cmd_session(state_)), signed_in);

    // files() maps each token file name to its content, or to nullopt when that file does not
    // exist.
    const auto written = files();
    EXPECT_EQ(written.at("access_token"), signed_in.access_token);
    EXPECT_EQ(written.at("refresh_token"), signed_in.refresh_token);
    // The profile file is a three-element array of user, workspace and device id, with no tokens
    // in it.
    EXPECT_EQ(written.at("profile"), std::string("[") + kUserJson + "," + kWorkspaceJson + R"(,"dev-7"])");
}

TEST_F(AccountTest, AnAnswerWithoutWorkspaceClearsTheEarlierOne) {
    struct Case {
        const char* what;
        std::optional<Failure> answer;
        const char* user_json;
    };
    const Case cases[] = {
        {"workspace null", std::nullopt, kUserJson},
        {"workspace absent, user with extra keys and without the optional ones",
         Failure::raw_body(R"({"success":true,"data":{"user":{"role":{"x":[1]},"full_name":"Bea","id":"u-2",)"
                           R"("email":"bea@example.com"},"refresh_token":"r-2","access_token":"a-2"}})"),
         R"({"id":"u-2","email":"bea@example.com","full_name":"Bea","avatar_url":null,"timezone":null})"},
    };
    // The account has no workspace, so the server's own answer carries a null workspace; the first
    // case relies on that.
    server_.add_account("nows@example.com", "pw", kUser, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without overrides, so the raw body from one case cannot leak into the
        // next.
        server_.reset_failures();
        if (c.answer) server_.fail(Endpoint::exact("POST", "/auth/login"), *c.answer);
        // Each case starts from the same signed-in state with device id dev-0, which the answer
        // must leave in place.
        set_state(signed_in("dev-0"));

        auto result = run(auth::cmd_login(state_, "nows@example.com", "pw"));

        ASSERT_TRUE(result) << result.error().text();
        EXPECT_FALSE(result->workspace);
        EXPECT_EQ(current(), *result);
        const std::string json = auth::to_ordered_json(*result).dump();
        // A substring search is used because the tokens differ between cases. Unknown keys such as
        // role are dropped, and the missing avatar_url and timezone come out as null.
        EXPECT_NE(json.find(std::string(R"("user":)") + c.user_json + R"(,"workspace":null,"device_id":"dev-0"})"),
                  std::string::npos)
            << json;
        EXPECT_EQ(files().at("profile"), std::string("[") + c.user_json + R"(,null,"dev-0"])");
    }
}

TEST_F(AccountTest, ARefusedSignInLeavesTheStateAndTheFilesAsTheyWere) {
    struct Case {
        const char* what;
        std::optional<Failure> answer;
        const char* password;
        const char* error;
        bool whole;  // else the error only begins with it
    };
    // This user is complete, so the last raw body gets past the user check and fails only on the
    // workspace.
    const std::string good_user = R"("user":{"id":"u-2","email":"e","full_name":"N"})";
    const Case cases[] = {
        {"wrong password", std::nullopt, "wrong", "unauthenticated", true},
        {"user lacks full_name",
         Failure::raw_body(R"({"data":{"access_token":"a","refresh_token":"r","user":{"id":"u-2","email":"e"}}})"),
         "pw", "json error: missing field `full_name`", false},
        {"no user", Failure::raw_body(R"({"data":{"access_token":"a","refresh_token":"r"}})"), "pw",
         "json error: missing field `user`", false},
        {"workspace lacks slug",
         Failure::raw_body(R"({"data":{"access_token":"a","refresh_token":"r",)" + good_user +
                           R"(,"workspace":{"id":"w","name":"n","role":"r"}}})"),
         "pw", "json error: missing field `slug`", false},
        {"server refusal", Failure::status(500, "boom"), "pw", "server error 500: boom", true},
    };
    // The state and files are captured once. Every case must then find both untouched, so a
    // failure may not write even part of the answer.
    const state::AuthState before = signed_in("dev-0");
    set_state(before);
    const auto files_before = files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.reset_failures();
        if (c.answer) server_.fail(Endpoint::exact("POST", "/auth/login"), *c.answer);

        auto result = run(auth::cmd_login(state_, "ada@example.com", c.password));

        ASSERT_FALSE(result);
        const std::string text = result.error().text();
        // When whole is false, rfind at position 0 acts as a starts-with test, since the JSON
        // messages are only fixed up to the field name.
        if (c.whole)
            EXPECT_EQ(text, c.error);
        else
            EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
        EXPECT_EQ(current(), before);
        EXPECT_EQ(files(), files_before);
    }
}

TEST_F(AccountTest, AnUnreachableServerIsANetworkErrorAndStoresNothing) {
    // RefusingPort supplies a base URL whose connections are refused, so the request fails before
    // any HTTP exchange.
    auth_testing::RefusingPort port;
    state_.api_url = port.base_url();

    auto result = run(auth::cmd_login(state_, "ada@example.com", "pw"));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text().rfind("network error: ", 0), 0u) << result.error().text();
    EXPECT_EQ(current(), state::AuthState{});
    // Not even the signed-out profile is written: a failed sign-in leaves the profile file absent.
    EXPECT_EQ(files().at("profile"), std::nullopt);
}

TEST_F(AccountTest, SessionRightAfterStartAnswersTheLoadedStateTokensWithoutUser) {
    // No profile file is written, so after loading, the user, workspace and device id stay null
    // while both tokens come from disk.
    auth_testing::write_file(token_file("access_token"), "acc");
    auth_testing::write_file(token_file("refresh_token"), "ref");
    // The coroutine takes the auth lock and replaces the state with what load_persisted reads, as
    // start-up would; run drives it to completion.
    run([](state::AppState& state) -> asio::awaitable<void> {
        auto auth = co_await state.auth.lock();
        *auth = auth::load_persisted();
    }(state_));

    const state::AuthState session = run(auth::cmd_session(state_));

    EXPECT_EQ(auth::to_ordered_json(session).dump(),
              R"({"access_token":"acc","refresh_token":"ref","user":null,"workspace":null,"device_id":null})");
}

TEST_F(AccountTest, SignOutWhileSignedOutSendsNothingAndWritesTheSignedOutFiles) {
    // Left behind by an earlier run whose state this one could not read.
    auth_testing::write_file(token_file("access_token"), "stale");
    auth_testing::write_file(token_file("refresh_token"), "stale");
    auth_testing::write_file(token_file("profile"), R"([null,null,"dev-0"])");

    // The state holds no access token, so no logout request is sent, yet the files are still
    // rewritten over the stale ones.
    run(auth::cmd_logout(state_));

    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(current(), state::AuthState{});
    const auto written = files();
    EXPECT_EQ(written.at("access_token"), std::nullopt);
    EXPECT_EQ(written.at("refresh_token"), std::nullopt);
    // The stale device id in the old profile is dropped as well.
    EXPECT_EQ(written.at("profile"), kSignedOutProfile);
}

TEST_F(AccountTest, SignOutForgetsEverythingWhateverTheServerSays) {
    struct Case {
        const char* what;
        std::optional<Failure> answer;
        bool reachable;
    };
    const Case cases[] = {
        {"accepted", std::nullopt, true},
        {"refused", Failure::status(500, "boom"), true},
        {"cut short", Failure::truncated_body(), true},
        {"unreachable", std::nullopt, false},
    };
    // The refusing port is created once and is used only by the unreachable case.
    auth_testing::RefusingPort port;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.reset_failures();
        // Recorded requests are cleared so the size check counts only this case's traffic.
        server_.clear_requests();
        if (c.answer) server_.fail(Endpoint::exact("POST", "/auth/logout"), *c.answer);
        state_.api_url = c.reachable ? server_.base_url() : port.base_url();
        const state::AuthState before = signed_in("dev-0");
        set_state(before);

        run(auth::cmd_logout(state_));

        const auto sent = server_.requests();
        if (c.reachable) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].path(), "/v1/auth/logout");
            EXPECT_EQ(sent[0].method, "POST");
            // The logout authenticates with the access token of the state being signed out and
            // sends an empty JSON object as its body.
            EXPECT_EQ(sent[0].bearer_token(), before.access_token);
            EXPECT_EQ(sent[0].body, "{}");
        } else {
            EXPECT_TRUE(sent.empty());
        }
        // Unlike a sign-in, a sign-out also forgets the device id, and does so whether the server
        // accepted, refused, cut the answer short or could not be reached.
        EXPECT_EQ(current(), state::AuthState{}) << "device id included";
        const auto written = files();
        EXPECT_EQ(written.at("access_token"), std::nullopt);
        EXPECT_EQ(written.at("refresh_token"), std::nullopt);
        EXPECT_EQ(written.at("profile"), kSignedOutProfile);
    }
}

TEST_F(AccountTest, ReadersWaitForTheSignOutsAnswer) {
    constexpr auto kDelay = 300ms;
    // The logout answer is held back for kDelay, so any reader that waits for it is measurably
    // late.
    server_.fail(Endpoint::exact("POST", "/auth/logout"), Failure::delay(kDelay));
    set_state(signed_in());

    // co_spawn with use_future runs the logout concurrently, leaving this thread free to issue the
    // session read.
    auto logout = asio::co_spawn(rt_.executor(), auth::cmd_logout(state_), asio::use_future);
    // Once the server holds the request, the logout is in flight, and the session read below must
    // queue behind it.
    ASSERT_TRUE(server_.wait_for_requests("/auth/logout", 1, runtime_test::kHangLimit));
    (void)run(auth::cmd_session(state_));
    const auto read_at = std::chrono::steady_clock::now();

    // The read can finish no earlier than kDelay after the server received the logout, which
    // proves the session command waited for it rather than reading the old state.
    EXPECT_GE(read_at - server_.requests_to("/auth/logout").at(0).received_steady, kDelay);
    // The future must already be ready; get then rethrows anything the logout raised.
    ASSERT_TRUE(runtime_test::finished(logout));
    logout.get();
    EXPECT_EQ(current(), state::AuthState{});
}

}  // namespace
