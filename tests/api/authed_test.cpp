// Requests with the stored access token and the one renewal on a 401.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "tests/api/api_env.hpp"

namespace {

using namespace api_testing;
using api::Method;
using namespace std::chrono_literals;
using testing_support::RecordedRequest;
using testing_support::TokenPair;

// Fixture for the authed path: each test checks both the in-memory auth state and the files that
// token_file reads, so a renewal has to update both or neither.
class AuthedTest : public ApiTest {
protected:
    // fresh_pair dereferences issue_tokens without checking it, so this account must be registered
    // before any test asks for a pair.
    AuthedTest() {
        server_.add_account(kEmail, "secret", json{{"id", "u-1"}, {"email", kEmail}, {"full_name", "Ana"}},
                            json{{"id", "w-1"}, {"name", "W"}, {"slug", "w"}, {"role", "member"}});
    }

    // Each call mints a new pair on the server. Tests compare these pairs with the renewed pair to
    // prove that a renewal replaced both tokens.
    TokenPair fresh_pair() { return *server_.issue_tokens(kEmail); }

    // A signed-in state whose other fields must survive a renewal untouched.
    static state::AuthState signed_in(std::optional<std::string> access, std::optional<std::string> refresh) {
        state::AuthState state;
        state.access_token = std::move(access);
        state.refresh_token = std::move(refresh);
        // expect_tokens later checks device_id and this profile's timezone. A renewal that rebuilt
        // the state instead of swapping only the two tokens would fail there. The token arguments
        // may be nullopt to build half signed-in states.
        state.user = state::UserProfile{"u-1", kEmail, "Ana", std::nullopt, "Europe/Vienna"};
        state.device_id = "dev-7";
        return state;
    }

    // Formats each recorded request as method, a blank and target, e.g. "GET /v1/desktop/sync", so
    // a test can compare the whole exchange in order. The target includes the /v1 prefix the
    // client adds.
    std::vector<std::string> paths_sent() const {
        std::vector<std::string> paths;
        for (const auto& r : server_.requests()) paths.push_back(r.method + " " + r.target);
        return paths;
    }

    // The access and refresh token must match in memory and in both files, and the non-token
    // fields must carry over. The ASSERT stops the test before user is dereferenced if a renewal
    // dropped it.
    void expect_tokens(const std::string& access, const std::string& refresh) {
        const state::AuthState now = state();
        EXPECT_EQ(now.access_token, access);
        EXPECT_EQ(now.refresh_token, refresh);
        EXPECT_EQ(token_file("access_token"), access);
        EXPECT_EQ(token_file("refresh_token"), refresh);
        EXPECT_EQ(now.device_id, "dev-7");
        ASSERT_TRUE(now.user.has_value());
        EXPECT_EQ(now.user->timezone, "Europe/Vienna");
    }
};

// Baseline: with a valid pair the client sends exactly one request, carrying the stored access
// token, and returns the data field unwrapped.
TEST_F(AuthedTest, AValidTokenGetsTheDataWithOneRequest) {
    const TokenPair pair = fresh_pair();
    set_state(signed_in(pair.access_token, pair.refresh_token));
    const auto result = authed(Method::Get, "/desktop/sync");
    ASSERT_TRUE(result) << text_of(result);
    EXPECT_EQ(*result, WorkspaceServer::default_desktop_sync());
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].bearer_token(), pair.access_token);
}

TEST_F(AuthedTest, SignedOutSendsNothing) {
    // Two signed-out shapes: an empty state, and one holding only a refresh token. Either way a
    // missing access token ends the call as "not signed in" before any request, and the refresh
    // token is not used to obtain one.
    for (const auto& state : {state::AuthState{}, signed_in(std::nullopt, fresh_pair().refresh_token)}) {
        set_state(state);
        const auto result = authed(Method::Post, "/idle-events", json::object());
        EXPECT_EQ(text_of(result), "not signed in");
    }
    EXPECT_TRUE(server_.requests().empty());
}

// Without a refresh token, the 401 comes back as unauthenticated straight away. The single
// recorded request shows that no renewal was tried.
TEST_F(AuthedTest, A401WithoutRefreshTokenIsOneRequest) {
    set_state(signed_in("stale", std::nullopt));
    EXPECT_EQ(text_of(authed(Method::Get, "/desktop/sync")), "unauthenticated");
    EXPECT_EQ(paths_sent(), std::vector<std::string>{"GET /v1/desktop/sync"});
}

// The server does not know this refresh token, so the renewal is refused. The caller still sees
// unauthenticated, after exactly two requests, and the stale pair stays in memory and in the
// files.
TEST_F(AuthedTest, ARefusedRenewalLeavesTokensAndFilesAsTheyWere) {
    set_state(signed_in("stale", "unknown-refresh"));
    EXPECT_EQ(text_of(authed(Method::Get, "/desktop/sync")), "unauthenticated");
    EXPECT_EQ(paths_sent(), (std::vector<std::string>{"GET /v1/desktop/sync", "POST /v1/auth/refresh"}));
    expect_tokens("stale", "unknown-refresh");
}

// When the renewal fails for a reason other than refusal, its own error replaces the 401 error.
// Nothing is stored.
TEST_F(AuthedTest, AFailedRenewalReturnsItsOwnError) {
    const std::string refresh = fresh_pair().refresh_token;
    set_state(signed_in("stale", refresh));
    server_.fail(Endpoint::exact("POST", "/auth/refresh"), Failure::status(503, "maintenance"));
    EXPECT_EQ(text_of(authed(Method::Get, "/desktop/sync")), "server error 503: maintenance");
    EXPECT_EQ(server_.requests().size(), 2u);
    expect_tokens("stale", refresh);
}

TEST_F(AuthedTest, A401AfterRenewalKeepsTheRenewedPairAndStops) {
    const TokenPair old = fresh_pair();
    set_state(signed_in(old.access_token, old.refresh_token));
    // Every sync answers 401, so the repeat after renewal fails too. The client stops after three
    // requests (first, renewal, repeat) and does not renew again, but it keeps the new pair
    // because the renewal itself succeeded.
    server_.fail(Endpoint::exact("GET", "/desktop/sync"), Failure::status(401, "nope"));

    EXPECT_EQ(text_of(authed(Method::Get, "/desktop/sync")), "unauthenticated");

    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].target, "/v1/auth/refresh");
    const auto renewed = state();
    ASSERT_TRUE(renewed.access_token && renewed.refresh_token);
    EXPECT_NE(*renewed.access_token, old.access_token);
    EXPECT_NE(*renewed.refresh_token, old.refresh_token);
    EXPECT_EQ(seen[2].bearer_token(), renewed.access_token);
    expect_tokens(*renewed.access_token, *renewed.refresh_token);
}

// For a POST with a body and a GET with a query string, the repeat must match the first request in
// method, target, body and content type. Only the bearer token changes.
TEST_F(AuthedTest, TheRepeatedRequestIsTheFirstWithTheNewToken) {
    struct Case {
        Method method;
        std::string path;
        std::optional<json> body;
    };
    const std::vector<Case> cases = {
        {Method::Post, "/time-sessions/start",
         json{{"task_id", nullptr}, {"project_id", "p-1"}, {"device_id", "dev-7"},
              {"started_at", "2024-05-01T08:00:00+00:00"}}},
        {Method::Get, "/time-sessions?user_id=u-1&from=2024-05-01&per_page=200", std::nullopt},
    };
    for (const auto& c : cases) {
        server_.clear_requests();
        const TokenPair old = fresh_pair();
        set_state(signed_in(old.access_token, old.refresh_token));
        // Revoking after set_state makes the stored access token stale while its refresh token
        // stays valid. This forces exactly one 401 and then one successful renewal.
        server_.revoke_access_tokens();

        const auto result = authed(c.method, c.path, c.body);
        ASSERT_TRUE(result) << c.path << ": " << text_of(result);

        const auto seen = server_.requests();
        ASSERT_EQ(seen.size(), 3u) << c.path;
        const RecordedRequest& first = seen[0];
        const RecordedRequest& renewal = seen[1];
        const RecordedRequest& again = seen[2];
        EXPECT_EQ(first.bearer_token(), old.access_token);

        EXPECT_EQ(renewal.method, "POST");
        EXPECT_EQ(renewal.target, "/v1/auth/refresh");
        // The renewal carries no Authorization header, so the stale access token is not sent with
        // it. Its body is exactly the compact JSON holding the old refresh token.
        EXPECT_EQ(renewal.header("Authorization"), std::nullopt);
        EXPECT_EQ(renewal.body, json({{"refresh_token", old.refresh_token}}).dump());

        EXPECT_EQ(again.method, first.method);
        EXPECT_EQ(again.target, first.target);
        EXPECT_EQ(again.body, first.body);
        EXPECT_EQ(again.header("Content-Type"), first.header("Content-Type"));
        const auto renewed = state();
        ASSERT_TRUE(renewed.access_token && renewed.refresh_token);
        EXPECT_NE(*renewed.access_token, old.access_token);
        EXPECT_EQ(again.bearer_token(), renewed.access_token);
        expect_tokens(*renewed.access_token, *renewed.refresh_token);
    }
}

// None of these five non-401 failures triggers a renewal. Each costs one request and yields a
// fixed error text, and the stored pair is untouched after all of them.
TEST_F(AuthedTest, OnlyA401LeadsToARenewal) {
    struct Case {
        const char* name;
        Failure failure;
        std::string error;  // '*' matching anything
    };
    const std::vector<Case> cases = {
        {"403", Failure::status(403, "not your project"), "server error 403: not your project"},
        {"500 without message", Failure::status(500), "server error 500: 500 Internal Server Error"},
        {"missing data", Failure::raw_body(R"({"success":true,"data":null})"), "server error 200: missing data field"},
        {"unreadable envelope", Failure::raw_body(R"({"data":1,"data":2})", 201), "json error: *"},
        {"cut-off body", Failure::truncated_body(), "network error: *"},
    };
    const TokenPair pair = fresh_pair();
    set_state(signed_in(pair.access_token, pair.refresh_token));
    for (const auto& c : cases) {
        server_.clear_requests();
        // Clearing the previous case's failure first leaves only this case's failure armed on the
        // endpoint.
        server_.reset_failures();
        server_.fail(Endpoint::exact("POST", "/devices/register"), c.failure);
        const auto result = authed<json>(Method::Post, "/devices/register", json{{"device_name", "box"}});
        const std::string text = text_of(result);
        EXPECT_TRUE(glob_match(text, c.error)) << c.name << ": " << text;
        // Whatever the failure, the error text must never contain the access token.
        EXPECT_EQ(text.find(pair.access_token), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(server_.requests().size(), 1u) << c.name;
    }
    expect_tokens(pair.access_token, pair.refresh_token);
}

// The renewal's answer is held back while the signed-in state changes; the
// pair it brings must not replace what the state holds by then.
TEST_F(AuthedTest, ARenewalAnsweredAfterTheStateMovedOnIsNotStored) {
    struct Case {
        const char* name;
        bool sign_in_again;  // else a sign-out
    };
    // Runs once for a sign-out and once for a sign-in with a different pair. The renewal answer is
    // delayed by 500ms so the state can change underneath it.
    for (const Case c : {Case{"sign-out", false}, Case{"new sign-in", true}}) {
        SCOPED_TRACE(c.name);
        server_.reset_failures();
        const TokenPair old = fresh_pair();
        set_state(signed_in(old.access_token, old.refresh_token));
        server_.revoke_access_tokens();
        server_.clear_requests();
        server_.fail(Endpoint::exact("POST", "/auth/refresh"), Failure::delay(500ms));

        // authed_once runs on the runtime's executor and shares state_.auth with the test thread.
        // The future lets this thread change that state while the renewal answer is still held
        // back.
        auto pending = asio::co_spawn(
            rt_.executor(), runtime_test::boxed(authed_once<json>(server_.base_url(), state_.auth, Method::Get,
                                                                  "/desktop/sync")),
            asio::use_future);
        // Waiting until the renewal request has arrived ensures the state changes after the client
        // read the old pair, not before the first request.
        ASSERT_TRUE(server_.wait_for_requests("/auth/refresh", 1, runtime_test::kHangLimit));
        const TokenPair newer = fresh_pair();
        const state::AuthState meanwhile =
            c.sign_in_again ? signed_in(newer.access_token, newer.refresh_token) : state::AuthState{};
        set_state(meanwhile);
        // Bounded by kHangLimit, so a stuck renewal fails the test instead of hanging it. The
        // call's result is discarded; only what it stored matters.
        ASSERT_EQ(pending.wait_for(runtime_test::kHangLimit), std::future_status::ready);
        (void)pending.get();

        // State and files must equal exactly what was set meanwhile. Neither the renewed pair nor
        // the old pair may be written back over it.
        EXPECT_EQ(state(), meanwhile);
        EXPECT_EQ(token_file("access_token"), meanwhile.access_token);
        EXPECT_EQ(token_file("refresh_token"), meanwhile.refresh_token);
    }
}

// An access token ending in a line break cannot go into a header. The call fails as a network
// error with no request and no renewal, the error does not echo the token, and the edited pair
// stays stored as it was.
TEST_F(AuthedTest, AStoredTokenWithALineBreakSendsNothingAndRenewsNothing) {
    const TokenPair pair = fresh_pair();
    const std::string edited = pair.access_token + "\n";
    set_state(signed_in(edited, pair.refresh_token));
    const auto result = authed(Method::Get, "/desktop/sync");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<api::ApiError::Network>()) << text_of(result);
    EXPECT_EQ(text_of(result).find(pair.access_token), std::string::npos) << text_of(result);
    EXPECT_TRUE(server_.requests().empty());
    expect_tokens(edited, pair.refresh_token);
}

}  // namespace
