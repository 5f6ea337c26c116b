// One request against the loopback server: URLs, the shape of what is sent,
// and how every kind of answer maps onto data or an ApiError.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/api/api_env.hpp"

namespace {

using namespace api_testing;
using api::Method;

// The answer tests target this path, and answer() arms a one-shot raw response on it.
constexpr const char* kProbePath = "/desktop/sync";

class RequestTest : public ApiTest {
protected:
    // The next answer to GET kProbePath is exactly this, whatever was sent.
    void answer(int status, std::string body, std::string content_type = "application/json") {
        // times(1) makes each armed answer serve exactly one request, so a loop can arm a new one
        // per case.
        server_.fail(Endpoint::exact("GET", kProbePath),
                     Failure::raw_body(std::move(body), status, std::move(content_type)).times(1));
    }
};

// Trailing slashes are trimmed from the base before "/v1" and the path are added, but an inner
// base path stays: "base/gateway//" yields "/gateway/v1/...". The percent-encoded query passes
// through unchanged.
TEST_F(RequestTest, TrailingSlashesAreDroppedAndABasePathIsKept) {
    const std::string base = server_.base_url();
    struct Case {
        std::string base;
        std::string target;
    };
    const Case cases[] = {
        {base, "/v1/time-sessions?user_id=u%201&per_page=200"},
        {base + "/", "/v1/time-sessions?user_id=u%201&per_page=200"},
        {base + "///", "/v1/time-sessions?user_id=u%201&per_page=200"},
        {base + "/gateway//", "/gateway/v1/time-sessions?user_id=u%201&per_page=200"},
    };
    for (const auto& c : cases) {
        server_.clear_requests();
        (void)run(request_once<json>(c.base, Method::Get, "/time-sessions?user_id=u%201&per_page=200"));
        const auto seen = server_.requests();
        ASSERT_EQ(seen.size(), 1u) << c.base;
        EXPECT_EQ(seen[0].target, c.target) << c.base;
    }
    // url() applies the same trimming, while base_url() returns the base exactly as given.
    EXPECT_EQ(api::ApiClient(base + "//").url("/auth/login"), base + "/v1/auth/login");
    EXPECT_EQ(api::ApiClient(base + "//").base_url(), base + "//");
}

// Each base lacks a scheme or host. Each one must fail as a network error before anything
// connects, leaving the server's log empty.
TEST_F(RequestTest, ABaseWithoutSchemeOrHostFailsWithoutReachingAnyone) {
    const std::string port = std::to_string(server_.port());
    // curl on its own would guess "http://" for the second one and reach the server.
    const std::vector<std::string> bases = {"", "127.0.0.1:" + port, "localhost", "api/", "/v1"};
    for (const auto& base : bases) {
        const auto result = run(request_once<json>(base, Method::Get, "/desktop/sync"));
        ASSERT_FALSE(result) << base;
        EXPECT_TRUE(result.error().is<api::ApiError::Network>()) << base << ": " << text_of(result);
        EXPECT_EQ(text_of(result).rfind("network error: ", 0), 0u) << text_of(result);
    }
    EXPECT_TRUE(server_.requests().empty());
}

// The server is destroyed at the end of this block, so nothing listens on its port when the
// request is made.
TEST_F(RequestTest, AnUnreachableServerIsANetworkError) {
    std::string base;
    {
        WorkspaceServer gone;
        base = gone.base_url();
    }
    const auto result = run(request_once<json>(base, Method::Get, "/desktop/sync"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<api::ApiError::Network>()) << text_of(result);
}

// The body is sent compact, with keys in sorted order (device_id, notes, started_at) and inner
// quotes escaped. The GET without a token sends no Authorization header, no Content-Type and no
// body.
TEST_F(RequestTest, SendsTheMethodTheBearerTokenAndACompactJsonBody) {
    const json body = {{"started_at", "2024-05-01T08:00:00+00:00"}, {"device_id", "d-1"}, {"notes", "a \"b\""}};
    (void)request(Method::Post, "/time-sessions/start", "tok-123", body);
    (void)request(Method::Get, "/desktop/sync");

    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/time-sessions/start");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].body, R"({"device_id":"d-1","notes":"a \"b\"","started_at":"2024-05-01T08:00:00+00:00"})");

    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].header("Authorization"), std::nullopt);
    EXPECT_EQ(seen[1].header("Content-Type"), std::nullopt);
    EXPECT_TRUE(seen[1].body.empty());
}

// If data is set, success with that value is expected. Otherwise error holds a glob pattern for
// the error text.
struct AnswerCase {
    const char* name;
    int status;
    std::string body;
    std::optional<json> data;  // the expected result, or:
    std::string error;         // the expected error text, '*' matching anything
};

// On 200–299 only the envelope's data is read, and any non-null value counts, even false, 0, [] or
// {}. Null or absent data is a server error with the status. A body that is not exactly one
// object, has duplicate keys, or has success or error of the wrong type is a json error. Other
// statuses use a string error.message, or else the status text; a 401 is always unauthenticated.
TEST_F(RequestTest, AnswersMapOntoDataOrOneFixedError) {
    const std::vector<AnswerCase> cases = {
        {"data object", 200, R"({"success":true,"data":{"id":"s-1"},"error":null})", json{{"id", "s-1"}}, ""},
        {"success false is not looked at", 200, R"({"success":false,"data":{"id":"s-1"}})", json{{"id", "s-1"}}, ""},
        {"error beside data is not looked at", 201, R"({"data":7,"error":{"message":"ignored"}})", json(7), ""},
        {"the last success status", 299, R"({"data":{"id":"s-9"}})", json{{"id", "s-9"}}, ""},
        {"false is data", 200, R"({"data":false})", json(false), ""},
        {"zero is data", 200, R"({"data":0})", json(0), ""},
        {"empty array is data", 200, R"({"data":[]})", json::array(), ""},
        {"empty object is data", 200, R"({"data":{}})", json::object(), ""},
        {"unknown keys are skipped", 200, R"({"meta":{"page":[1,null]},"data":"x"})", json("x"), ""},
        {"blanks around the value", 200, " \n{\"data\":1}\n\t ", json(1), ""},
        {"null data", 200, R"({"success":true,"data":null})", std::nullopt, "server error 200: missing data field"},
        {"absent data", 201, R"({"success":true})", std::nullopt, "server error 201: missing data field"},
        {"empty body", 200, "", std::nullopt, "json error: *"},
        {"a second value", 200, R"({"data":1} {"data":2})", std::nullopt, "json error: *"},
        {"not json", 200, "<html>oops", std::nullopt, "json error: *"},
        {"duplicate key", 200, R"({"data":1,"data":2})", std::nullopt, "json error: duplicate field `data`*"},
        {"success of the wrong type", 200, R"({"success":"yes","data":1})", std::nullopt, "json error: *"},
        {"error of the wrong type", 200, R"({"data":1,"error":"bad"})", std::nullopt, "json error: *"},
        {"not an object", 200, R"([1,2])", std::nullopt, "json error: *"},
        {"404 with a message", 404, R"({"success":false,"data":null,"error":{"message":"no such task"}})",
         std::nullopt, "server error 404: no such task"},
        {"404 html page", 404, "<html><body>Not here</body></html>", std::nullopt, "server error 404: 404 Not Found"},
        {"500 null error", 500, R"({"success":false,"data":null,"error":null})", std::nullopt,
         "server error 500: 500 Internal Server Error"},
        {"500 error without message", 500, R"({"error":{"code":"E1"}})", std::nullopt,
         "server error 500: 500 Internal Server Error"},
        {"599 unknown code", 599, R"({})", std::nullopt, "server error 599: 599 <unknown status code>"},
        // The server sends its own phrase ("Status") for these; it must not show.
        {"418 phrase of our own", 418, "", std::nullopt, "server error 418: 418 I'm a teapot"},
        {"451 phrase of our own", 451, "", std::nullopt, "server error 451: 451 Unavailable For Legal Reasons"},
        {"repeated key falls back", 422, R"({"error":{"message":"a"},"error":{"message":"b"}})", std::nullopt,
         "server error 422: 422 Unprocessable Entity"},
        {"message of the wrong type", 403, R"({"error":{"message":5}})", std::nullopt,
         "server error 403: 403 Forbidden"},
        {"data beside the error is ignored", 409, R"({"data":{"id":"x"},"error":{"message":"already running"}})",
         std::nullopt, "server error 409: already running"},
        {"3xx without redirect", 304, "", std::nullopt, "server error 304: 304 Not Modified"},
        {"401 hides its message", 401, R"({"error":{"message":"token expired"}})", std::nullopt, "unauthenticated"},
        {"401 with garbage", 401, "<<<", std::nullopt, "unauthenticated"},
    };
    for (const auto& c : cases) {
        // Bodies starting with "<html" are served as text/html, others as application/json. The
        // 404 page case shows the status text is used regardless of content type.
        answer(c.status, c.body, c.body.rfind("<html", 0) == 0 ? "text/html" : "application/json");
        const auto result = request(Method::Get, kProbePath);
        if (c.data) {
            ASSERT_TRUE(result) << c.name << ": " << text_of(result);
            EXPECT_EQ(*result, *c.data) << c.name;
        } else {
            EXPECT_TRUE(glob_match(text_of(result), c.error)) << c.name << ": " << text_of(result);
        }
    }
}

// data is read as a RefreshResponse: extra fields are skipped, but a missing, duplicated, null or
// mistyped token fails. Positions are 1-based; in the second case column 28 is the closing brace
// of data's object, where refresh_token was found missing.
TEST_F(RequestTest, TypedDataIsReadByTheRecordsRules) {
    struct Case {
        const char* body;
        const char* error;  // empty: read
    };
    const Case cases[] = {
        {R"({"data":{"refresh_token":"r","access_token":"a","extra":1}})", ""},
        {R"({"data":{"access_token":"a"}})", "json error: missing field `refresh_token` at line 1 column 28"},
        {R"({"data":{"access_token":"a","refresh_token":"r","access_token":"b"}})",
         "json error: duplicate field `access_token`*"},
        {R"({"data":"a"})", "json error: invalid type: *expected struct RefreshResponse*"},
        {R"({"data":{"access_token":null,"refresh_token":"r"}})", "json error: invalid type: null*"},
        {R"({"data":{},"error":[]})", "json error: *"},
        {R"(["not", "an envelope", "!", "!"])", "json error: *expected struct ApiEnvelope*"},
    };
    for (const auto& c : cases) {
        answer(200, c.body);
        const auto result = request<api::RefreshResponse>(Method::Get, kProbePath);
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(result) << c.body << ": " << text_of(result);
            EXPECT_EQ(result->access_token, "a");
            EXPECT_EQ(result->refresh_token, "r");
        } else {
            EXPECT_TRUE(glob_match(text_of(result), c.error)) << c.body << ": " << text_of(result);
        }
    }
}

// A cut-off body is a network error even though a status line arrived. The token is valid, so only
// the truncation can cause the failure.
TEST_F(RequestTest, ABodyCutShortIsANetworkErrorWhateverTheStatus) {
    server_.add_account("a@example.com", "pw", json{{"id", "u"}}, json{{"id", "w"}});
    const auto pair = *server_.issue_tokens("a@example.com");
    server_.fail(Endpoint::exact("GET", kProbePath), Failure::truncated_body().times(1));
    const auto result = request(Method::Get, kProbePath, pair.access_token);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<api::ApiError::Network>()) << text_of(result);
}

// Tokens with CR, LF, NUL, ESC, tab or DEL are refused before any connection. The error text
// contains neither the token nor its "abc" prefix.
TEST_F(RequestTest, ATokenThatCannotStandInAHeaderIsRefusedBeforeSending) {
    const std::vector<std::string> tokens = {"abc\r\nX-Injected: 1", "abc\n", "a\rb", std::string("a\0b", 3),
                                             "a\x1b[0m", "tab\there", "del\x7f"};
    for (const auto& token : tokens) {
        const auto result = request(Method::Post, "/time-sessions/start", token, json::object());
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is<api::ApiError::Network>()) << text_of(result);
        EXPECT_EQ(text_of(result).find(token), std::string::npos) << text_of(result);
        EXPECT_EQ(text_of(result).find("abc"), std::string::npos) << text_of(result);
    }
    EXPECT_TRUE(server_.requests().empty());

    // Bytes beyond ASCII are fine in a header value.
    (void)request(Method::Get, kProbePath, "t\xc3\xa9st");
    // Bytes above 0x7F, here the UTF-8 encoding of an accented letter, reach the header unchanged.
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].bearer_token(), "t\xc3\xa9st");
}

// A body string holding a byte that is invalid in UTF-8 is refused as a network error before
// anything is sent.
TEST_F(RequestTest, ABodyThatIsNotUtf8IsRefusedBeforeSending) {
    const auto result = request(Method::Post, "/idle-events", std::nullopt, json{{"notes", "bad \xff byte"}});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<api::ApiError::Network>()) << text_of(result);
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
