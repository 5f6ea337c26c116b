// Redirects: followed within the server's origin only. One that leads to
// another host or port (or from https to http) ends the request as a network
// error that names it, before the password, the refresh token or the bearer
// token go anywhere, and no renewal follows from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/origin.hpp"
#include "auth/account.hpp"
#include "tests/api/api_env.hpp"

namespace {

using namespace api_testing;
using api::Method;

// The sign-in cases send this password to a redirecting login. The within-origin test checks that
// the followed login still carries it in its body.
constexpr const char* kPassword = "correct horse";

// Besides server_, two more servers give distinct redirect targets. A redirect toward either one
// must leave that server's request log empty.
class RedirectTest : public ApiTest {
protected:
    RedirectTest() {
        server_.add_account(kEmail, kPassword, json{{"id", "u-1"}, {"email", kEmail}, {"full_name", "Ana"}},
                            json{{"id", "w-1"}, {"name", "W"}, {"slug", "w"}, {"role", "member"}});
    }

    // Stores a freshly issued pair as the whole state, so each case can compare the tokens
    // afterwards with what it started from.
    state::AuthState sign_in_here() {
        const auto pair = *server_.issue_tokens(kEmail);
        state::AuthState signed_in;
        signed_in.access_token = pair.access_token;
        signed_in.refresh_token = pair.refresh_token;
        set_state(signed_in);
        return signed_in;
    }

    // Same formatting as in the authed tests: method, a blank and the /v1-prefixed target, in the
    // order the server received them.
    std::vector<std::string> sent_here() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    // Another server: another host on the loopback network, or another port.
    WorkspaceServer other_host_{WorkspaceServer::Options{.address = "127.0.0.2"}};
    // Default options; it listens on its own port, which makes it a different origin from server_.
    WorkspaceServer other_port_;
};

// Crosses the four redirect statuses with the three calls that carry a secret and the two foreign
// targets: 4×3×2 = 24 cases. Each case starts from a new sign-in and cleared logs.
TEST_F(RedirectTest, ARedirectOffTheServersOriginReachesNoOne) {
    enum class Call { SignIn, Renewal, AuthedCall };
    const struct {
        Call call;
        const char* what;
    } calls[] = {{Call::SignIn, "sign-in"}, {Call::Renewal, "renewal"}, {Call::AuthedCall, "authed call"}};
    const struct {
        WorkspaceServer* server;
        const char* what;
    } targets[] = {{&other_host_, "another host"}, {&other_port_, "another port"}};

    for (const int status : {301, 302, 307, 308}) {
        for (const auto& call : calls) {
            for (const auto& target : targets) {
                SCOPED_TRACE(std::to_string(status) + " on the " + call.what + " to " + target.what);
                server_.reset_failures();
                server_.clear_requests();
                const state::AuthState before = sign_in_here();
                const std::string elsewhere = target.server->base_url();

                // Starts as an error whose text lacks "refused a redirect". A branch that failed
                // to assign it would still fail the text check below.
                ApiResult<json> result = support::err(api::ApiError::NotSignedIn{});
                std::vector<std::string> expected_here;
                switch (call.call) {
                    case Call::SignIn: {
                        server_.fail(Endpoint::exact("POST", "/auth/login"),
                                     Failure::redirect(status, elsewhere + "/v1/auth/login"));
                        auto login = run(auth::cmd_login(state_, kEmail, kPassword));
                        // Reduces the login outcome to the same ApiResult<json> shape, so the
                        // checks after the switch are shared. Success becomes an empty object.
                        result = login ? ApiResult<json>(json::object()) : support::pass_error(login);
                        expected_here = {"POST /v1/auth/login"};
                        break;
                    }
                    case Call::Renewal:
                        // times(1) limits the 401 to the first sync. It is the renewal's redirect
                        // that must stop the call, with no repeat afterwards.
                        server_.fail(Endpoint::exact("GET", "/desktop/sync"), Failure::status(401).times(1));
                        server_.fail(Endpoint::exact("POST", "/auth/refresh"),
                                     Failure::redirect(status, elsewhere + "/v1/auth/refresh"));
                        result = authed(Method::Get, "/desktop/sync");
                        expected_here = {"GET /v1/desktop/sync", "POST /v1/auth/refresh"};
                        break;
                    case Call::AuthedCall:
                        server_.fail(Endpoint::exact("POST", "/time-sessions/s-1/stop"),
                                     Failure::redirect(status, elsewhere + "/v1/time-sessions/s-1/stop"));
                        result = authed(Method::Post, "/time-sessions/s-1/stop", json{{"duration_seconds", 5}});
                        expected_here = {"POST /v1/time-sessions/s-1/stop"};
                        break;
                }

                ASSERT_FALSE(result);
                EXPECT_TRUE(result.error().is<api::ApiError::Network>()) << text_of(result);
                // The message names the refused destination by base_url, i.e. scheme, host and
                // port.
                EXPECT_NE(text_of(result).find("refused a redirect to " + elsewhere), std::string::npos)
                    << text_of(result);
                EXPECT_TRUE(target.server->requests().empty()) << "the other server received a request";
                // One request, and for an authed call no renewal: nothing loops.
                EXPECT_EQ(sent_here(), expected_here);
                // A refused redirect stores nothing, even on the renewal path: the pair stays as
                // before.
                const state::AuthState after = state();
                EXPECT_EQ(after.access_token, before.access_token);
                EXPECT_EQ(after.refresh_token, before.refresh_token);
            }
        }
    }
}

// 307 and 308 redirects within the origin are followed with method and body intact. The login
// keeps its password and the authed call keeps its bearer token.
TEST_F(RedirectTest, ARedirectWithinTheOriginIsFollowedWithItsBodyAndToken) {
    for (const int status : {307, 308}) {
        SCOPED_TRACE(status);
        server_.reset_failures();
        server_.clear_requests();
        const auto signed_in = sign_in_here();
        // Relative and absolute, the host written in capitals: the same origin.
        server_.fail(Endpoint::exact("POST", "/auth/login"), Failure::redirect(status, "/v1/auth/login").times(1));
        // The scheme is written in capitals but names server_'s own address and port. Origin
        // comparison ignores case, so the redirect counts as same-origin.
        const std::string upper = "HTTP://127.0.0.1:" + std::to_string(server_.port());
        server_.fail(Endpoint::exact("GET", "/desktop/sync"),
                     Failure::redirect(status, upper + "/v1/desktop/sync").times(1));

        auto login = run(auth::cmd_login(state_, kEmail, kPassword));
        ASSERT_TRUE(login) << login.error().text();
        const auto logins = server_.requests_to("/auth/login");
        // Two logins are recorded: the redirected one and the followed one. The second still
        // carries the password in its JSON body.
        ASSERT_EQ(logins.size(), 2u);
        EXPECT_EQ(logins[1].json().at("password"), kPassword);

        const auto sync = authed(Method::Get, "/desktop/sync");
        ASSERT_TRUE(sync) << text_of(sync);
        const auto syncs = server_.requests_to("/desktop/sync");
        ASSERT_EQ(syncs.size(), 2u);
        // The followed sync carries the access token that the login just stored.
        EXPECT_EQ(syncs[1].bearer_token(), state().access_token);
    }
}

TEST(Origin, IsTheSchemeHostAndPort) {
    const struct {
        const char* url;
        const char* base;
        const char* origin;  // null: none
    } cases[] = {
        {"https://api.example.com/v1/x", "", "https://api.example.com:443"},
        {"https://API.Example.com:443/y", "", "https://api.example.com:443"},
        {"http://api.example.com/v1", "", "http://api.example.com:80"},
        {"http://127.0.0.1:8080/v1", "", "http://127.0.0.1:8080"},
        {"/v1/other", "https://api.example.com:8443/v1/x", "https://api.example.com:8443"},
        {"other", "https://api.example.com/v1/x", "https://api.example.com:443"},
        {"//evil.example/v1", "https://api.example.com/v1/x", "https://evil.example:443"},
        {"http://api.example.com/v1", "https://api.example.com/v1/x", "http://api.example.com:80"},
        {"http://[::1]:9/v1", "", "http://[::1]:9"},
        {"", "", nullptr},
        {"api.example.com", "", nullptr},
        {"/v1/x", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " from " + c.base);
        const auto origin = api::origin_of(c.url, c.base);
        if (!c.origin) {
            // If an origin appears where none was expected, the message prints it.
            EXPECT_FALSE(origin) << *origin;
            continue;
        }
        ASSERT_TRUE(origin);
        EXPECT_EQ(*origin, c.origin);
    }
    // Downgrades and other ports are other origins.
    EXPECT_NE(api::origin_of("http://api.example.com/"), api::origin_of("https://api.example.com/"));
    EXPECT_NE(api::origin_of("https://api.example.com:8443/"), api::origin_of("https://api.example.com/"));
}

TEST(Origin, PlainHttpToAnotherMachineIsUnencrypted) {
    const struct {
        const char* url;
        bool unencrypted;
    } cases[] = {
        {"http://api.example.com", true},
        {"HTTP://api.example.com/base/", true},
        {"http://192.0.2.10:8080", true},
        {"http://[2001:db8::1]/", true},
        {"http://128.0.0.1", true},
        {"https://api.example.com", false},
        {"http://127.0.0.1:9", false},
        {"http://127.3.4.5", false},
        {"http://localhost:3000", false},
        {"http://app.localhost", false},
        {"http://[::1]:9", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(api::is_unencrypted_remote(c.url), c.unencrypted);
    }
}

}  // namespace
