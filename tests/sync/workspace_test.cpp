// The workspace commands against the test workspace server: what was asked
// for, what the page gets, and the screenshot policy that is kept.
#include "sync/recent_sessions.hpp"
#include "sync/workspace.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/state_fixture.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

namespace {

using testing_support::Endpoint;
using testing_support::Failure;
using Json = nlohmann::ordered_json;

// The three policy fields in a plain comparable shape, so cases can state expected values and a
// mismatch prints them through operator<<.
struct Policy {
    bool enabled;
    std::uint64_t min, max;
    bool operator==(const Policy&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Policy& p) {
    return out << "{" << p.enabled << ", " << p.min << ", " << p.max << "}";
}

// Counts overlapping matches, since each search restarts one character after the last hit; "aa" in
// "aaa" counts 2.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Every test starts signed in; cases that need a signed-out state call set_auth({}).
class WorkspaceTest : public testing_support::StateTest {
protected:
    WorkspaceTest() { sign_in(); }

    // The policy sits behind an async lock, so it is read inside a coroutine that run drives to
    // completion.
    Policy policy() {
        return run([](state::AppState& s) -> asio::awaitable<Policy> {
            auto p = co_await s.screenshot_policy.lock();
            co_return Policy{p->enabled, p->interval_min, p->interval_max};
        }(state_));
    }
    // The braced value lists min, max and then enabled, the order ScreenshotPolicy takes them in,
    // unlike Policy.
    void set_policy(Policy value) {
        run([](state::AppState& s, Policy v) -> asio::awaitable<void> {
            auto p = co_await s.screenshot_policy.lock();
            *p = state::ScreenshotPolicy{v.min, v.max, v.enabled};
        }(state_, value));
    }
};

// Something no rule would produce, so that "untouched" shows.
const Policy kEarlier{false, 41, 43};

TEST_F(WorkspaceTest, ThePolicyFollowsTheWorkspaceDataAndThePageGetsTheDataUnchanged) {
    struct Case {
        std::string policy_text;  // the `screenshot_policy` member as sent; empty: no such member
        std::optional<Policy> stored;  // none: the earlier policy stays, and nothing is logged
    };
    // An absent member keeps the old policy, while null or a non-object gives true, 300 and 900.
    // Only unsigned integers count as intervals: -30, 60.5, 60.0, 6e1, "60" and 2^64 fall back to
    // 300. A minimum below 10 is raised to 10 and a maximum below the minimum is raised to it, so
    // min 1 with max 5 ends as 10..10. enabled must be a boolean; 1 and "false" leave it true.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"null", Policy{true, 300, 900}},
        {"42", Policy{true, 300, 900}},
        {R"({"enabled":false})", Policy{false, 300, 900}},
        {R"({"enabled":true,"interval_min":120,"interval_max":600})", Policy{true, 120, 600}},
        {R"({"interval_min":5})", Policy{true, 10, 900}},
        {R"({"interval_min":0})", Policy{true, 10, 900}},
        {R"({"interval_min":-30})", Policy{true, 300, 900}},
        {R"({"interval_min":60.5})", Policy{true, 300, 900}},
        {R"({"interval_min":60.0})", Policy{true, 300, 900}},
        {R"({"interval_min":6e1})", Policy{true, 300, 900}},
        {R"({"interval_min":"60"})", Policy{true, 300, 900}},
        {R"({"interval_min":18446744073709551615})", Policy{true, 18446744073709551615u, 18446744073709551615u}},
        {R"({"interval_min":18446744073709551616})", Policy{true, 300, 900}},
        {R"({"interval_min":600,"interval_max":120})", Policy{true, 600, 600}},
        {R"({"interval_max":0})", Policy{true, 300, 300}},
        {R"({"interval_max":5,"interval_min":1})", Policy{true, 10, 10}},
        {R"({"enabled":1})", Policy{true, 300, 900}},
        {R"({"enabled":"false","interval_max":null})", Policy{true, 300, 900}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy_text.empty() ? "(absent)" : c.policy_text);
        // Resetting to kEarlier before each case makes a case that leaves the policy alone
        // visible, whatever the previous case stored.
        set_policy(kEarlier);
        server_.reset_failures();
        server_.clear_requests();
        // The extra member and its array show that unknown content passes through to the page
        // untouched.
        const std::string data = R"({"projects":[{"id":"p1","name":"Site","extra":[1]}],"tasks":[])" +
                                 (c.policy_text.empty() ? "" : R"(,"screenshot_policy":)" + c.policy_text) + "}";
        // raw_body makes GET /desktop/sync answer with this fixed body, a success envelope whose
        // data member is what the command returns.
        server_.fail(Endpoint::exact("GET", "/desktop/sync"),
                     Failure::raw_body(R"({"success":true,"data":)" + data + R"(,"error":null})"));
        // Only log text written after this point belongs to this case.
        const auto log_before = testing_support::captured_log();

        auto answer = run(sync_::cmd_sync_workspace(state_));
        ASSERT_TRUE(answer.ok()) << answer.error().text();
        EXPECT_EQ(*answer, Json::parse(data));
        EXPECT_EQ(answer->dump(), Json::parse(data).dump()) << "members keep their order";

        const auto sent = server_.requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "GET");
        EXPECT_EQ(sent[0].target, "/v1/desktop/sync");
        EXPECT_TRUE(sent[0].body.empty());
        // The request carries the signed-in user's access token as its bearer token.
        EXPECT_EQ(sent[0].bearer_token(), auth().access_token);

        const auto log = testing_support::captured_log().substr(log_before.size());
        EXPECT_EQ(policy(), c.stored.value_or(kEarlier));
        if (c.stored) {
            const auto line = fmt::format("screenshot policy hydrated: enabled={} interval={}..{}s", c.stored->enabled,
                                          c.stored->min, c.stored->max);
            // One log line per hydration carrying the stored values, e.g. enabled=true
            // interval=10..900s for interval_min 5.
            EXPECT_EQ(occurrences(log, line), 1u) << log;
        } else {
            EXPECT_EQ(log.find("screenshot policy"), std::string::npos) << log;
        }
    }
}

// Arrays, strings, numbers and booleans reach the page but set no policy, whereas an object with a
// null or numeric screenshot_policy resets it to the defaults.
TEST_F(WorkspaceTest, DataThatIsNoObjectIsPassedOnAndLeavesThePolicyAlone) {
    for (const std::string data : {R"([{"screenshot_policy":null}])", "\"text\"", "0", "false"}) {
        SCOPED_TRACE(data);
        set_policy(kEarlier);
        server_.reset_failures();
        server_.fail(Endpoint::exact("GET", "/desktop/sync"),
                     Failure::raw_body(R"({"success":true,"data":)" + data + "}"));
        auto answer = run(sync_::cmd_sync_workspace(state_));
        ASSERT_TRUE(answer.ok()) << answer.error().text();
        EXPECT_EQ(*answer, Json::parse(data));
        EXPECT_EQ(policy(), kEarlier);
    }
}

TEST_F(WorkspaceTest, AFailedLoadAnswersTheErrorTextAndChangesNothing) {
    struct Case {
        std::string name;
        std::optional<Failure> failure;  // none: signed out
        std::string text;
        std::size_t requests;
    };
    // Texts are prefixes, so the json case checks only "json error: " before the parser's own
    // message; signed out fails before any request is made, hence 0.
    const std::vector<Case> cases = {
        {"server error", Failure::status(502, "upstream"), "server error 502: upstream", 1},
        {"null data", Failure::raw_body(R"({"success":true,"data":null})"), "server error 200: missing data field", 1},
        {"not json", Failure::non_json(), "json error: ", 1},
        {"signed out", std::nullopt, "not signed in", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_policy(kEarlier);
        server_.reset_failures();
        server_.clear_requests();
        // The signed-out case clears auth instead of setting a server failure.
        if (c.failure)
            server_.fail(Endpoint::exact("GET", "/desktop/sync"), *c.failure);
        else
            set_auth({});
        auto answer = run(sync_::cmd_sync_workspace(state_));
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().text().rfind(c.text, 0), 0u) << answer.error().text();
        EXPECT_EQ(server_.requests().size(), c.requests);
        // Whatever the failure, the earlier policy stays in place.
        EXPECT_EQ(policy(), kEarlier);
    }
}

// Each value is percent-encoded, so &, =, +, #, space, / and ? inside it cannot start another
// member; non-ASCII goes out as UTF-8 bytes, e.g. é as %C3%A9.
TEST_F(WorkspaceTest, RecentSessionsSendsEachValueAsOneEncodedQueryMember) {
    struct Case {
        std::string user_id, from, to;
        std::string target;  // none checked when empty
    };
    const std::vector<Case> cases = {
        {"u-1", "2024-05-01", "2024-05-16", "/v1/time-sessions?user_id=u-1&from=2024-05-01&to=2024-05-16&per_page=200"},
        {"u&per_page=1", "2024-05-01 #frag", "1+1=2", "/v1/time-sessions?user_id=u%26per_page%3D1&from=2024-05-01%20%23frag&to=1%2B1%3D2&per_page=200"},
        {"\u00e9l\u00e8ve/../x?y", "2024-05-01", "2024-05-16",
         "/v1/time-sessions?user_id=%C3%A9l%C3%A8ve%2F..%2Fx%3Fy&from=2024-05-01&to=2024-05-16&per_page=200"},
    };
    const Json sessions = {{"data", Json::array({{{"id", "s1"}, {"startedAt", "2024-05-02T08:00:00+00:00"}}})},
                           {"meta", {{"total", 1}}}};
    server_.set_time_sessions(sessions);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user_id);
        server_.clear_requests();
        auto answer = run(sync_::cmd_recent_sessions(state_, c.user_id, c.from, c.to));
        ASSERT_TRUE(answer.ok()) << answer.error().text();
        EXPECT_EQ(*answer, sessions);
        const auto sent = server_.requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "GET");
        EXPECT_EQ(sent[0].target, c.target);
        // query_param decodes each value, so it must come back equal to the input.
        EXPECT_EQ(sent[0].query_param("user_id"), c.user_id);
        EXPECT_EQ(sent[0].query_param("from"), c.from);
        EXPECT_EQ(sent[0].query_param("to"), c.to);
        EXPECT_EQ(sent[0].query_param("per_page"), "200");
        // Three ampersands mean four members, so no input value split into extra members.
        EXPECT_EQ(occurrences(sent[0].query(), "&"), 3u) << "exactly four members";
    }
}

TEST_F(WorkspaceTest, RecentSessionsAnswersTheErrorText) {
    // A failing status with a body yields "server error" followed by the status and that body, as
    // in the workspace failures above.
    server_.fail(Endpoint::exact("GET", "/time-sessions"), Failure::status(404, "no such user"));
    auto answer = run(sync_::cmd_recent_sessions(state_, "u-1", "2024-05-01", "2024-05-16"));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text(), "server error 404: no such user");
}

}  // namespace
