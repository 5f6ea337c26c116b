/*
 * Drives the test workspace server end to end through a small libcurl client, raw asio sockets and
 * a spawned copy of the standalone binary. Client keeps one easy handle: send() and upload() reset
 * it and describe the request, and both finish in perform(), which applies the TLS settings,
 * timeout and body sink, then collects the status, content type and count of new connections into
 * a Reply. The fixture gives every test a fresh server with one account and builds its client from
 * that server's base_url(). Later groups cover failure injection, recording, HTTP framing on raw
 * sockets, TLS trust and the child process started with posix_spawn.
 */
#include "tests/support/workspace_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

// Declared so that spawn_server can hand the test's own environment to the child process.
extern char** environ;

namespace {

using testing_support::Endpoint;
using testing_support::Failure;
using testing_support::RecordedRequest;
using testing_support::TokenPair;
using testing_support::WorkspaceServer;
using json = nlohmann::json;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- a libcurl client

struct CurlDeleter {
    // These deleters let unique_ptr own libcurl handles, header lists and mime trees, so each one
    // is released on every return path.
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Everything perform() collects from one transfer. status stays 0 when no status line arrived.
// new_connections is CURLINFO_NUM_CONNECTS: 1 when the transfer had to open a connection, 0 when
// it reused a kept-alive one.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string content_type;
    long new_connections = 0;

    // Parses with exceptions turned off, so a body that is not JSON gives a discarded value
    // instead of throwing.
    json envelope() const { return json::parse(body, nullptr, false); }
};

// One request for Client::send. The path gets "/v1" put in front, so tests use the same API paths
// as Endpoint and requests_to. headers are whole "Name: value" lines, sent after the Authorization
// and Content-Type lines.
struct Call {
    std::string method = "GET";
    std::string path;  // API path; "/v1" is added
    std::optional<std::string> token;
    std::optional<std::string> body;  // sent as application/json
    std::vector<std::string> headers;
};

// verify false turns off both the peer and the host check. trusted_pem goes to libcurl as an
// in-memory CA bundle, so a test can trust exactly the server's self-signed certificate.
struct TlsSettings {
    bool verify = false;
    std::string trusted_pem;  // empty: the system trust store
};

// libcurl write callback. Returning size * count tells libcurl that every byte was taken;
// returning any other count aborts the transfer with CURLE_WRITE_ERROR.
size_t append_to_string(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One easy handle, so that consecutive calls can reuse a connection.
class Client {
public:
    // The function-local static runs curl_global_init once per process, and C++ makes its
    // initialisation thread-safe, so Clients built on several threads at once do not race on it.
    // The easy handle lives as long as the Client, which lets consecutive sends reuse a
    // connection.
    explicit Client(std::string base_url, TlsSettings tls = {}) : base_(std::move(base_url)), tls_(std::move(tls)) {
        static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
        (void)global;
        handle_.reset(curl_easy_init());
    }

    // Resets the handle first so that no option from an earlier call leaks into this one, such as
    // a verb, a body or a mime post. curl_easy_reset keeps the handle's open connections, and
    // KeepsConnectionsAlive relies on that.
    Reply send(const Call& call, std::chrono::seconds timeout = 60s) {
        CURL* c = handle_.get();
        curl_easy_reset(c);
        std::string url = base_ + "/v1" + call.path;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        // CUSTOMREQUEST only replaces the verb on the request line; CURLOPT_POST also makes
        // libcurl send a request body.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
        if (call.method == "POST") curl_easy_setopt(c, CURLOPT_POST, 1L);
        SlistPtr headers = header_list(call);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        // Without fields a POST would read its body from the test's stdin.
        static const std::string kNoBody;
        // POSTFIELDS does not copy the data, so the pointer must stay valid until perform()
        // returns. Both the call's body and the static empty string do.
        const std::string& body = call.body ? *call.body : kNoBody;
        // Any call that has a body sends it, whatever the verb. The size is given explicitly, so
        // libcurl never calls strlen on the data and zero bytes in it are kept.
        if (call.method == "POST" || call.body) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
        return perform(timeout);
    }

    // Builds a multipart/form-data POST to /screenshots/upload from (name, content) pairs, in the
    // given order. The part named "file" gets a file name and an image type; every other part goes
    // as a plain field. The mime tree and the header list outlive perform() and are freed when
    // this returns.
    Reply upload(const std::string& token, const std::vector<std::pair<std::string, std::string>>& parts) {
        CURL* c = handle_.get();
        curl_easy_reset(c);
        std::string url = base_ + "/v1/screenshots/upload";
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(c));
        for (const auto& [name, content] : parts) {
            curl_mimepart* part = curl_mime_addpart(mime.get());
            curl_mime_name(part, name.c_str());
            // The explicit size keeps binary content whole, zero bytes included.
            curl_mime_data(part, content.data(), content.size());
            if (name == "file") {
                curl_mime_filename(part, "shot-1.webp");
                curl_mime_type(part, "image/webp");
            }
        }
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
        SlistPtr headers(curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str()));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        return perform(60s);
    }

private:
    // Each append gives the current head to curl_slist_append and takes ownership of the head it
    // returns, so list always holds the whole list. The order is Authorization, then Content-Type
    // when there is a body, then the call's own lines.
    SlistPtr header_list(const Call& call) const {
        SlistPtr list;
        auto add = [&](const std::string& h) { list.reset(curl_slist_append(list.release(), h.c_str())); };
        if (call.token) add("Authorization: Bearer " + *call.token);
        if (call.body) add("Content-Type: application/json");
        for (const auto& h : call.headers) add(h);
        return list;
    }

    // perform() calls this after every reset, because curl_easy_reset clears these options too.
    // VERIFYHOST 2 requires the certificate to name the host; 0 skips that check.
    void apply_tls() {
        CURL* c = handle_.get();
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, tls_.verify ? 1L : 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, tls_.verify ? 2L : 0L);
        if (!tls_.trusted_pem.empty()) {
            // CURL_BLOB_COPY makes libcurl keep its own copy of the PEM, so the local blob may go
            // out of scope before the transfer.
            curl_blob blob{tls_.trusted_pem.data(), tls_.trusted_pem.size(), CURL_BLOB_COPY};
            curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
        }
    }

    // Sets the options every request shares and runs the transfer synchronously. NOSIGNAL stops
    // libcurl from using signals for its timeouts, as threaded use requires. NOPROXY "*" sends
    // loopback traffic directly even if the environment names a proxy. Status and content type are
    // read after failed transfers too, so a truncated answer still reports its status line.
    Reply perform(std::chrono::seconds timeout) {
        CURL* c = handle_.get();
        Reply reply;
        apply_tls();
        curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_to_string);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
        // This is the transport result. HTTP error statuses still give CURLE_OK, because
        // CURLOPT_FAILONERROR is never set.
        reply.code = curl_easy_perform(c);
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
        curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &reply.new_connections);
        char* type = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) reply.content_type = type;
        return reply;
    }

    std::string base_;
    TlsSettings tls_;
    std::unique_ptr<CURL, CurlDeleter> handle_;
};

// ---------------------------------------------------------------- fixture

const json kUser = {{"id", "user-7"}, {"email", "ada@example.com"}, {"full_name", "Ada Lovelace"},
                    {"avatar_url", nullptr}, {"timezone", "Europe/London"}};
// The account the fixture registers. Login tests compare the server's answers with these objects
// exactly, so their null members must come back as null.
const json kWorkspace = {{"id", "ws-3"}, {"name", "Engines"}, {"slug", "engines"}, {"role", "owner"},
                         {"plan", nullptr}};

// A sign-in body as JSON text; tests vary the email and password to reach each refusal.
std::string login_body(const std::string& email, const std::string& password) {
    return json{{"client_type", "desktop_windows"}, {"device_fingerprint", "abc"}, {"email", email},
                {"password", password}}
        .dump();
}

// Each test gets its own server on an ephemeral port, with one registered account. client is
// declared after server because its base URL comes from the running server.
class WorkspaceServerTest : public ::testing::Test {
protected:
    WorkspaceServerTest() { server.add_account("ada@example.com", "s3cret", kUser, kWorkspace); }

    // Every call issues a new, independent pair. value() throws on an unknown account, which fails
    // the test instead of letting it go on without a token.
    TokenPair tokens() { return server.issue_tokens("ada@example.com").value(); }
    Reply get(const std::string& path, const std::optional<std::string>& token) {
        return client.send({"GET", path, token, std::nullopt, {}});
    }
    // Always sends a body, so a Content-Type of application/json is always set.
    Reply post(const std::string& path, const std::optional<std::string>& token, const json& body) {
        return client.send({"POST", path, token, body.dump(), {}});
    }
    // No access token is sent; the refresh token travels in the JSON body.
    Reply refresh(const std::string& refresh_token) {
        return post("/auth/refresh", std::nullopt, {{"refresh_token", refresh_token}});
    }

    WorkspaceServer server;
    Client client{server.base_url()};
};

// ---------------------------------------------------------------- accounts and tokens

TEST_F(WorkspaceServerTest, BaseUrlIsLoopbackWithoutApiPrefix) {
    // The URL has no "/v1" in it; Client adds that to every path.
    EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));
    // Port 0 was requested, so a non-zero value shows the ephemeral port was resolved.
    EXPECT_NE(server.port(), 0);
    EXPECT_TRUE(server.certificate_pem().empty());
}

TEST_F(WorkspaceServerTest, LoginAnswersTokensAndAccountThatOpenAuthedCalls) {
    Reply login = client.send({"POST", "/auth/login", std::nullopt, login_body("ada@example.com", "s3cret"), {}});
    ASSERT_EQ(login.status, 200) << login.body;
    json env = login.envelope();
    EXPECT_EQ(env["success"], true);
    EXPECT_TRUE(env["error"].is_null());
    EXPECT_EQ(env["data"]["user"], kUser);
    EXPECT_EQ(env["data"]["workspace"], kWorkspace);
    // Both tokens come back under data; the access token then has to open an authenticated
    // endpoint.
    std::string access = env["data"]["access_token"];
    std::string refresh_token = env["data"]["refresh_token"];
    EXPECT_NE(access, refresh_token);

    Reply sync = get("/desktop/sync", access);
    ASSERT_EQ(sync.status, 200) << sync.body;
    // The fixture never calls set_desktop_sync, so this is the policy the server serves by
    // default.
    EXPECT_EQ(sync.envelope()["data"]["screenshot_policy"],
              (json{{"enabled", true}, {"interval_min", 300}, {"interval_max", 900}}));
}

// A password in a different case, an unknown address and an address with a leading blank all get
// the same 401 message. Missing fields and a body that is not JSON get 400.
TEST_F(WorkspaceServerTest, LoginRefusals) {
    struct Case {
        const char* name;
        std::string body;
        long status;
        const char* message;
    };
    const Case cases[] = {
        {"wrong password", login_body("ada@example.com", "S3CRET"), 401, "Invalid email or password"},
        {"unknown e-mail", login_body("bob@example.com", "s3cret"), 401, "Invalid email or password"},
        {"e-mail with blanks", login_body(" ada@example.com", "s3cret"), 401, "Invalid email or password"},
        {"no password", R"({"email":"ada@example.com"})", 400, "email and password are required"},
        {"not JSON", "email=ada", 400, "invalid JSON body"},
    };
    // SCOPED_TRACE attaches the case name to any failure inside the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = client.send({"POST", "/auth/login", std::nullopt, c.body, {}});
        EXPECT_EQ(reply.status, c.status);
        json env = reply.envelope();
        EXPECT_EQ(env["success"], false);
        EXPECT_TRUE(env["data"].is_null());
        EXPECT_EQ(env["error"]["message"], c.message);
    }
}

// A null body means the request is sent without one. success_status differs because the endpoints
// that create something answer 201.
struct AuthedCall {
    const char* method;
    const char* path;
    json body;  // null: no body
    long success_status;
};

// One entry per authenticated endpoint, each with a body the server accepts, so only the token
// decides between 401 and success.
const AuthedCall kAuthedCalls[] = {
    {"POST", "/devices/register", {{"fingerprint_hash", "f1"}, {"os_type", "linux"}}, 200},
    {"GET", "/desktop/sync", nullptr, 200},
    {"GET", "/time-sessions?user_id=user-7&from=2024-05-01&to=2024-05-16&per_page=200", nullptr, 200},
    {"POST", "/time-sessions/start", {{"device_id", nullptr}, {"started_at", "2024-05-01T09:00:00+00:00"}}, 201},
    {"POST", "/time-sessions/session-9/stop", {{"duration_seconds", 5}, {"idle_seconds", 0}}, 200},
    {"POST", "/time-sessions/sync", {{"sessions", json::array({{{"id", "l1"}}})}}, 200},
    {"POST", "/activity/batch", {{"activity_logs", json::array()}, {"app_usage", json::array()}}, 200},
    {"POST", "/idle-events", {{"duration_seconds", 90}}, 201},
    {"POST", "/auth/logout", json::object(), 200},
};

// For each call, both a missing token and a forged one must be refused with a 401 envelope. A
// freshly issued token must then succeed with the call's own status and a non-null data.
TEST_F(WorkspaceServerTest, AuthedEndpointsAcceptOnlyIssuedTokens) {
    for (const AuthedCall& call : kAuthedCalls) {
        SCOPED_TRACE(std::string(call.method) + " " + call.path);
        std::optional<std::string> body = call.body.is_null() ? std::nullopt : std::optional(call.body.dump());
        for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>("forged")}) {
            Reply refused = client.send({call.method, call.path, bad, body, {}});
            EXPECT_EQ(refused.status, 401);
            EXPECT_EQ(refused.envelope()["success"], false);
        }
        // tokens() issues a new pair for each entry, so the logout entry cannot spoil any other
        // entry's token.
        Reply accepted = client.send({call.method, call.path, tokens().access_token, body, {}});
        EXPECT_EQ(accepted.status, call.success_status) << accepted.body;
        EXPECT_EQ(accepted.envelope()["success"], true);
        EXPECT_FALSE(accepted.envelope()["data"].is_null());
    }
}

// The token is valid, so only the route decides: 404 for an unknown path, 405 for a known path
// used with the wrong method. Both answer a failure envelope.
TEST_F(WorkspaceServerTest, UnknownPathsAndMethodsAreRefusedWithEnvelopes) {
    struct Case {
        const char* method;
        const char* path;
        long status;
    };
    const Case cases[] = {{"GET", "/nowhere", 404}, {"GET", "/auth/login", 405}, {"POST", "/desktop/sync", 405}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Reply reply = client.send({c.method, c.path, tokens().access_token, std::nullopt, {}});
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.envelope()["success"], false);
    }
}

// A refresh rotates both tokens. Afterwards the old access token and the old refresh token are
// refused, an unknown token is refused, and the new refresh token works in turn.
TEST_F(WorkspaceServerTest, RefreshRotatesThePair) {
    TokenPair old = tokens();
    Reply renewed = refresh(old.refresh_token);
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    std::string access = renewed.envelope()["data"]["access_token"];
    std::string next_refresh = renewed.envelope()["data"]["refresh_token"];
    EXPECT_NE(access, old.access_token);
    EXPECT_NE(next_refresh, old.refresh_token);

    EXPECT_EQ(get("/desktop/sync", old.access_token).status, 401);
    EXPECT_EQ(get("/desktop/sync", access).status, 200);
    EXPECT_EQ(refresh(old.refresh_token).status, 401);
    EXPECT_EQ(refresh("made-up").status, 401);
    EXPECT_EQ(refresh(next_refresh).status, 200);
}

// Logout ends only the pair whose access token was used; another pair for the same account keeps
// working.
TEST_F(WorkspaceServerTest, LogoutEndsTheGrant) {
    TokenPair pair = tokens();
    TokenPair other = tokens();
    ASSERT_EQ(post("/auth/logout", pair.access_token, json::object()).status, 200);
    EXPECT_EQ(get("/desktop/sync", pair.access_token).status, 401);
    EXPECT_EQ(refresh(pair.refresh_token).status, 401);
    EXPECT_EQ(get("/desktop/sync", other.access_token).status, 200);
}

// Revoking ends access tokens only, so the refresh token can still get a working pair.
TEST_F(WorkspaceServerTest, RevokedAccessTokensCanStillBeRenewed) {
    TokenPair pair = tokens();
    server.revoke_access_tokens();
    EXPECT_EQ(get("/desktop/sync", pair.access_token).status, 401);
    Reply renewed = refresh(pair.refresh_token);
    ASSERT_EQ(renewed.status, 200);
    EXPECT_EQ(get("/desktop/sync", renewed.envelope()["data"]["access_token"].get<std::string>()).status, 200);
}

TEST_F(WorkspaceServerTest, UnknownAccountGetsNoTokens) { EXPECT_FALSE(server.issue_tokens("eve@example.com")); }

// ---------------------------------------------------------------- endpoint data

TEST_F(WorkspaceServerTest, CannedDataIsServedAsConfigured) {
    // Canned data replaces the defaults as given, null members included. set_time_sessions holds
    // the whole data value, so the "data" key in sessions ends up nested inside the envelope's own
    // data.
    json sync = {{"projects", json::array()}, {"tasks", json::array()}, {"screenshot_policy", nullptr}};
    json sessions = {{"data", json::array({{{"id", "s1"}, {"startedAt", "2024-05-02T08:00:00+00:00"},
                                            {"stoppedAt", nullptr}, {"durationSeconds", nullptr},
                                            {"productiveSeconds", nullptr}}})}};
    server.set_desktop_sync(sync);
    server.set_time_sessions(sessions);
    std::string token = tokens().access_token;
    EXPECT_EQ(get("/desktop/sync", token).envelope()["data"], sync);
    EXPECT_EQ(get("/time-sessions?user_id=u&from=a&to=b&per_page=200", token).envelope()["data"], sessions);
}

// A started_at that the client sends comes back unchanged, fractional seconds included. Without
// one, the server still answers a string. Each start gets its own id, and the stop answer echoes
// the id it was given.
TEST_F(WorkspaceServerTest, SessionStartAnswersIdAndStartTime) {
    std::string token = tokens().access_token;
    json given = post("/time-sessions/start", token, {{"started_at", "2024-05-01T09:00:00.5+00:00"}}).envelope();
    EXPECT_EQ(given["data"]["startedAt"], "2024-05-01T09:00:00.5+00:00");
    json missing = post("/time-sessions/start", token, json::object()).envelope();
    EXPECT_TRUE(missing["data"]["startedAt"].is_string());
    ASSERT_TRUE(given["data"]["id"].is_string());
    EXPECT_NE(given["data"]["id"], missing["data"]["id"]);

    json stopped = post("/time-sessions/" + given["data"]["id"].get<std::string>() + "/stop", token,
                        {{"duration_seconds", 3}}).envelope();
    EXPECT_EQ(stopped["data"]["id"], given["data"]["id"]);
}

// Registering the same fingerprint again gives back the same id; another fingerprint gets a
// different id.
TEST_F(WorkspaceServerTest, DeviceRegistrationKeepsOneIdPerFingerprint) {
    std::string token = tokens().access_token;
    auto register_as = [&](const char* fingerprint) {
        return post("/devices/register", token, {{"fingerprint_hash", fingerprint}}).envelope()["data"];
    };
    json first = register_as("f1");
    EXPECT_EQ(first["status"], "active");
    EXPECT_EQ(register_as("f1")["id"], first["id"]);
    EXPECT_NE(register_as("f2")["id"], first["id"]);
}

// A complete upload answers 201. A missing file part gets 400, a forged token gets 401, and a JSON
// body gets 400. The first recorded upload is the complete one, and parsing it back checks both
// parts' headers and that the binary content arrived byte for byte.
TEST_F(WorkspaceServerTest, ScreenshotUploadNeedsBothPartsAndIsParsedBack) {
    std::string token = tokens().access_token;
    // The explicit length of 16 keeps the embedded zero bytes; the constructor without a length
    // would stop at the first one.
    std::string webp("RIFF\0\0\0\0WEBPVP8L", 16);
    Reply accepted = client.upload(token, {{"metadata", R"({"screenshot_id":"shot-1"})"}, {"file", webp}});
    EXPECT_EQ(accepted.status, 201) << accepted.body;
    EXPECT_EQ(client.upload(token, {{"metadata", "{}"}}).status, 400);
    EXPECT_EQ(client.upload("forged", {{"metadata", "{}"}, {"file", webp}}).status, 401);
    EXPECT_EQ(post("/screenshots/upload", token, json::object()).status, 400);

    auto uploads = server.requests_to("/screenshots/upload");
    ASSERT_FALSE(uploads.empty());
    auto parts = testing_support::parse_multipart(uploads.front());
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "metadata");
    EXPECT_FALSE((*parts)[0].filename);
    EXPECT_EQ((*parts)[0].body, R"({"screenshot_id":"shot-1"})");
    EXPECT_EQ((*parts)[1].name, "file");
    EXPECT_EQ((*parts)[1].filename, "shot-1.webp");
    EXPECT_EQ((*parts)[1].content_type, "image/webp");
    EXPECT_EQ((*parts)[1].body, webp);
}

// Each case is a way parse_multipart must refuse a body: a content type that is not multipart, no
// boundary parameter, no closing delimiter, a part without a name, or a boundary the body does not
// use. A quoted boundary is accepted afterwards.
TEST(MultipartParsing, RefusesBodiesThatDoNotFollowTheBoundary) {
    struct Case {
        const char* name;
        std::string content_type;
        std::string body;
    };
    const std::string part = "--b\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{}\r\n";
    const Case cases[] = {
        {"not multipart", "application/json", part + "--b--\r\n"},
        {"no boundary", "multipart/form-data", part + "--b--\r\n"},
        {"never closed", "multipart/form-data; boundary=b", part},
        {"part without name", "multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: form-data\r\n\r\n{}\r\n--b--\r\n"},
        {"other boundary", "multipart/form-data; boundary=c", part + "--b--\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedRequest request;
        // The header name is in lowercase here and "Content-Type" in the quoted case below, so
        // both lookups have to work whatever the case.
        request.headers = {{"content-type", c.content_type}};
        request.body = c.body;
        EXPECT_FALSE(testing_support::parse_multipart(request));
    }
    RecordedRequest quoted;
    quoted.headers = {{"Content-Type", "multipart/form-data; boundary=\"b\""}};
    quoted.body = part + "--b--\r\n";
    auto parts = testing_support::parse_multipart(quoted);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->at(0).body, "{}");
}

// ---------------------------------------------------------------- failure injection

TEST_F(WorkspaceServerTest, UnauthorizedUntilRenewedHoldsUntilASuccessfulRefresh) {
    // The injected 401 stays on its endpoint through repeated calls and through a failed refresh,
    // while other endpoints answer normally. Only a successful refresh lifts it, and the new token
    // then gets through.
    TokenPair pair = tokens();
    server.fail(Endpoint::exact("GET", "/desktop/sync"), Failure::unauthorized_until_refresh());
    EXPECT_EQ(get("/desktop/sync", pair.access_token).status, 401);
    EXPECT_EQ(get("/desktop/sync", pair.access_token).status, 401);
    EXPECT_EQ(get("/time-sessions", pair.access_token).status, 200) << "other endpoints are untouched";
    EXPECT_EQ(refresh("made-up").status, 401);
    EXPECT_EQ(get("/desktop/sync", pair.access_token).status, 401) << "a failed renewal does not count";

    Reply renewed = refresh(pair.refresh_token);
    ASSERT_EQ(renewed.status, 200);
    EXPECT_EQ(get("/desktop/sync", renewed.envelope()["data"]["access_token"].get<std::string>()).status, 200);
}

// A Status failure answers a failure envelope even when the status is 200. error carries the
// message when one was given and is null otherwise.
TEST_F(WorkspaceServerTest, InjectedStatusesCarryTheirMessage) {
    struct Case {
        int status;
        std::optional<std::string> message;
    };
    const Case cases[] = {{500, "boom"}, {503, std::nullopt}, {404, "no such session"}, {200, std::nullopt}};
    std::string token = tokens().access_token;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // The earliest added failure wins, so without this reset the first case's failure would
        // answer every later case.
        server.reset_failures();
        server.fail(Endpoint::exact("POST", "/time-sessions/start"), Failure::status(c.status, c.message));
        Reply reply = post("/time-sessions/start", token, json::object());
        EXPECT_EQ(reply.status, c.status);
        json env = reply.envelope();
        EXPECT_EQ(env["success"], false);
        EXPECT_TRUE(env["data"].is_null());
        if (c.message)
            EXPECT_EQ(env["error"]["message"], *c.message);
        else
            EXPECT_TRUE(env["error"].is_null());
    }
}

// times(2) runs out after two matching requests, while a failure without a count keeps answering
// until reset. times(0) never applies at all.
TEST_F(WorkspaceServerTest, OneShotFailuresRunOutPersistentOnesDoNot) {
    std::string token = tokens().access_token;
    server.fail(Endpoint::exact("GET", "/desktop/sync"), Failure::status(500, "boom").times(2));
    server.fail(Endpoint::exact("GET", "/time-sessions"), Failure::status(502));
    std::vector<long> sync, sessions;
    for (int i = 0; i < 4; ++i) {
        sync.push_back(get("/desktop/sync", token).status);
        sessions.push_back(get("/time-sessions", token).status);
    }
    // Each list counts only its own endpoint's answers, so the two failures run out or persist
    // independently of the alternating calls.
    EXPECT_EQ(sync, (std::vector<long>{500, 500, 200, 200}));
    EXPECT_EQ(sessions, (std::vector<long>{502, 502, 502, 502}));
    server.fail(Endpoint::exact("POST", "/idle-events"), Failure::status(500).times(0));
    EXPECT_EQ(post("/idle-events", token, json::object()).status, 201) << "zero uses never applies";
    server.reset_failures();
    EXPECT_EQ(get("/time-sessions", token).status, 200);
}

// Both failures match the first request, and the one added first wins. Once its single use is
// spent, the catch-all answers: prefix("", "/") matches every method and every path.
TEST_F(WorkspaceServerTest, EarliestMatchingFailureWins) {
    std::string token = tokens().access_token;
    server.fail(Endpoint::exact("GET", "/desktop/sync"), Failure::status(500).times(1));
    server.fail(Endpoint::prefix("", "/"), Failure::status(503));
    EXPECT_EQ(get("/desktop/sync", token).status, 500);
    EXPECT_EQ(get("/desktop/sync", token).status, 503);
}

// Exact compares the path without its query. Prefix is a plain string prefix of that path, so
// "/time-sessions/" misses "/time-sessions?x=1", whose path is "/time-sessions". An empty method
// matches every method.
TEST_F(WorkspaceServerTest, FailuresMatchByMethodAndExactOrPrefixPath) {
    struct Case {
        const char* name;
        Endpoint endpoint;
        const char* method;
        const char* path;
        bool hit;
    };
    const Case cases[] = {
        {"exact", Endpoint::exact("POST", "/time-sessions/start"), "POST", "/time-sessions/start", true},
        {"exact is not prefix", Endpoint::exact("POST", "/time-sessions"), "POST", "/time-sessions/start", false},
        {"exact ignores query", Endpoint::exact("GET", "/time-sessions"), "GET", "/time-sessions?user_id=u", true},
        {"prefix", Endpoint::prefix("POST", "/time-sessions/"), "POST", "/time-sessions/abc/stop", true},
        {"prefix needs its slash", Endpoint::prefix("GET", "/time-sessions/"), "GET", "/time-sessions?x=1", false},
        {"other method", Endpoint::exact("GET", "/time-sessions/start"), "POST", "/time-sessions/start", false},
        {"any method", Endpoint::exact("", "/time-sessions/start"), "POST", "/time-sessions/start", true},
    };
    std::string token = tokens().access_token;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.reset_failures();
        server.fail(c.endpoint, Failure::status(418, "teapot"));
        // Every POST carries "{}", so a missing body cannot be what decides the answer.
        std::optional<std::string> body = std::string(c.method) == "POST" ? std::optional<std::string>("{}") : std::nullopt;
        Reply reply = client.send({c.method, c.path, token, body, {}});
        // A miss answers whatever the endpoint normally gives, so the test only checks whether the
        // answer was 418.
        EXPECT_EQ(reply.status == 418, c.hit) << reply.status;
    }
}

// A truncated answer ends in CURLE_PARTIAL_FILE, because fewer bytes arrive than Content-Length
// promised. The other cases complete and are checked byte for byte, together with their content
// type and the status their Failure carries.
TEST_F(WorkspaceServerTest, BrokenBodies) {
    struct Case {
        const char* name;
        Failure failure;
        CURLcode code;
        std::string body;  // checked when the transfer completes
        const char* content_type;
    };
    const Case cases[] = {
        {"truncated", Failure::truncated_body(), CURLE_PARTIAL_FILE, "", ""},
        {"not JSON", Failure::non_json(), CURLE_OK, "<html>oops", "text/html"},
        {"duplicate key", Failure::duplicate_key(), CURLE_OK, R"({"success":true,"data":{"id":"a","id":"b"},"error":null})",
         "application/json"},
        {"raw with status", Failure::raw_body(R"({"success":true,"data":null})", 202), CURLE_OK,
         R"({"success":true,"data":null})", "application/json"},
    };
    std::string token = tokens().access_token;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.reset_failures();
        server.fail(Endpoint::exact("POST", "/devices/register"), c.failure);
        Reply reply = post("/devices/register", token, {{"fingerprint_hash", "f"}});
        EXPECT_EQ(reply.code, c.code);
        // A failed transfer has no complete body to compare, so the remaining checks are skipped.
        if (c.code != CURLE_OK) continue;
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.content_type, c.content_type);
        // status_code() is what the factory stored: 200 for non_json and duplicate_key, and 202 as
        // given to raw_body.
        EXPECT_EQ(reply.status, c.failure.status_code());
    }
    // After the truncated answer the server closed that connection, so this request has to go
    // through a new connection.
    server.reset_failures();
    EXPECT_EQ(post("/devices/register", token, {{"fingerprint_hash", "f"}}).status, 200)
        << "the connection after a truncated answer is a fresh one";
}

// An endless body is well framed as far as it goes, and its stream ends when
// the client hangs up.
TEST_F(WorkspaceServerTest, EndlessBodiesStreamUntilTheClientHangsUp) {
    // head takes up to 64 bytes from each callback while it is shorter than 64, so it holds the
    // body's first bytes. taken counts every byte received.
    struct Reader {
        std::string head;  // the body's first bytes
        std::size_t taken = 0;
    };
    // The unary plus turns the captureless lambda into a plain function pointer, which is what
    // libcurl's variadic setopt needs. Returning 0 after more than 1,048,576 bytes aborts the
    // transfer with CURLE_WRITE_ERROR, which is how this client hangs up.
    const auto take_a_megabyte = +[](char* data, size_t size, size_t count, void* out) -> size_t {
        auto& reader = *static_cast<Reader*>(out);
        if (reader.head.size() < 64) reader.head.append(data, std::min<size_t>(size * count, 64));
        reader.taken += size * count;
        return reader.taken > 1024 * 1024 ? 0 : size * count;
    };
    const std::pair<const char*, Failure> framings[] = {
        {"chunked", Failure::endless_chunked_body(202)},
        {"huge Content-Length", Failure::endless_sized_body(202)},
    };
    for (const auto& [name, failure] : framings) {
        SCOPED_TRACE(name);
        server.reset_failures();
        server.fail(Endpoint::exact("GET", "/desktop/sync"), failure);
        // endless_bytes_sent totals every connection, so the count is taken again for each framing
        // and only the difference is checked.
        const std::uint64_t before = server.endless_bytes_sent();
        // A bare handle instead of Client, so that this write callback can be installed.
        std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
        const std::string url = server.base_url() + "/v1/desktop/sync";
        Reader reader;
        curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, take_a_megabyte);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &reader);

        EXPECT_EQ(curl_easy_perform(easy.get()), CURLE_WRITE_ERROR) << "the client stopped, not the server";
        long status = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
        EXPECT_EQ(status, 202);
        // rfind at position 0 checks for a prefix: the filler must start inside a JSON string
        // under data, so the body is well formed as far as it goes.
        EXPECT_EQ(reader.head.rfind(R"({"success":true,"data":"xxxx)", 0), 0u) << reader.head;
        // Destroying the handle closes its connection, which is what must end the stream on the
        // server's side.
        easy.reset();
        EXPECT_TRUE(server.wait_for_endless_answers_to_end(60s));
        // At least the megabyte the client read must have been counted as sent.
        EXPECT_GE(server.endless_bytes_sent() - before, 1024u * 1024u);
    }
}

// Only whole 2xx answers count as accepted: refusals, injected errors and
// truncated answers do not, and a delayed answer counts before it is sent.
TEST_F(WorkspaceServerTest, AcceptedHoldsOnlyTheRequestsAnsweredWithAWhole2xx) {
    // Five requests in turn: accepted, refused for its token, an injected 500, a truncated answer,
    // and an answer delayed by 2 s on another thread. Only the first and the fifth may appear in
    // accepted().
    std::string token = tokens().access_token;
    // Clearing here makes the recording start empty, so the counts below cover only these five
    // requests.
    server.clear_requests();
    post("/activity/batch", token, {{"n", 1}});
    post("/activity/batch", "not-a-token", {{"n", 2}});
    server.fail(Endpoint::exact("POST", "/activity/batch"), Failure::status(500).times(1));
    post("/activity/batch", token, {{"n", 3}});
    server.fail(Endpoint::exact("POST", "/activity/batch"), Failure::truncated_body().times(1));
    post("/activity/batch", token, {{"n", 4}});
    server.fail(Endpoint::exact("POST", "/activity/batch"), Failure::delay(2s).times(1));
    std::atomic<bool> answered{false};
    std::thread late([&] {
        Client other{server.base_url()};
        other.send({"POST", "/activity/batch", token, json{{"n", 5}}.dump(), {}});
        answered = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls until the delayed request counts as accepted. It counts once its answer is decided,
    // which is before the 2 s wait ends, so its client should still be waiting.
    while (server.accepted().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(answered) << "accepted only once the answer went out";
    late.join();
    std::vector<int> accepted;
    for (const auto& r : server.accepted()) accepted.push_back(r.json()["n"].get<int>());
    EXPECT_EQ(accepted, (std::vector<int>{1, 5}));
    // All five requests are recorded, whatever their answer was.
    EXPECT_EQ(server.requests().size(), 5u);
    server.clear_requests();
    EXPECT_TRUE(server.accepted().empty());
}

TEST_F(WorkspaceServerTest, DelayedAnswerIsTheNormalOneAfterTheWait) {
    std::string token = tokens().access_token;
    server.fail(Endpoint::exact("GET", "/desktop/sync"), Failure::delay(200ms));
    Reply reply = get("/desktop/sync", token);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.envelope()["data"].contains("screenshot_policy"));
    auto recorded = server.requests_to("/desktop/sync");
    ASSERT_EQ(recorded.size(), 1u);
    // At least the delay has passed since the request was recorded, so the normal answer came only
    // after the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - recorded[0].received_steady, 200ms);
}

// The server is held in a unique_ptr so it can be destroyed in the middle of a 35 s delay. The
// delayed client allows 120 s, so when it ends it was cut off by the shutdown, not by its own
// timeout.
TEST(WorkspaceServerDelay, OthersAreServedMeanwhileAndShutdownDoesNotWaitForTheDelay) {
    auto server = std::make_unique<WorkspaceServer>();
    server->add_account("ada@example.com", "s3cret", kUser, kWorkspace);
    std::string token = server->issue_tokens("ada@example.com")->access_token;
    server->fail(Endpoint::exact("GET", "/desktop/sync"), Failure::delay(35s).times(1));

    Reply slow;
    // base is captured by value because the thread keeps running after the server is destroyed.
    std::thread waiting([&, base = server->base_url()] {
        Client c(base);
        slow = c.send({"GET", "/desktop/sync", token, std::nullopt, {}}, 120s);
    });
    // Waiting until the request is recorded makes sure the delay is already under way before the
    // second client and the shutdown.
    ASSERT_TRUE(server->wait_for_requests("/desktop/sync", 1, 30s));
    Client other(server->base_url());
    EXPECT_EQ(other.send({"GET", "/desktop/sync", token, std::nullopt, {}}).status, 200);

    // Destroying the server has to end the held connection; the join below waits for the client
    // thread to see that.
    server.reset();
    waiting.join();
    EXPECT_NE(slow.code, CURLE_OK) << "the delayed request was answered instead of cut off";
}

// ---------------------------------------------------------------- recording

TEST_F(WorkspaceServerTest, RecordsWhatArrived) {
    std::string token = tokens().access_token;
    auto before = std::chrono::system_clock::now();
    // The header is sent in mixed case and looked up below in other cases, which header() compares
    // case-insensitively.
    client.send({"POST", "/idle-events", token, R"({"duration_seconds":90})", {"X-Trace: Mixed-Case"}});
    // %26 is a percent-encoded ampersand: query() keeps it encoded, and query_param decodes it to
    // "a&b".
    client.send({"GET", "/time-sessions?user_id=a%26b&from=2024-05-01&per_page=200", token, std::nullopt, {}});
    auto after = std::chrono::system_clock::now();

    auto all = server.requests();
    ASSERT_EQ(all.size(), 2u);
    const RecordedRequest& idle = all[0];
    EXPECT_EQ(idle.method, "POST");
    EXPECT_EQ(idle.target, "/v1/idle-events");
    EXPECT_EQ(idle.body, R"({"duration_seconds":90})");
    EXPECT_EQ(idle.json()["duration_seconds"], 90);
    EXPECT_EQ(idle.header("x-trace"), "Mixed-Case");
    EXPECT_EQ(idle.header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(idle.bearer_token(), token);
    EXPECT_FALSE(idle.header("X-Absent"));
    EXPECT_GE(idle.received_at, before);
    EXPECT_LE(all[1].received_at, after);
    EXPECT_LE(idle.received_steady, all[1].received_steady);

    const RecordedRequest& list = all[1];
    // path() keeps the "/v1" prefix, unlike the API paths that requests_to takes.
    EXPECT_EQ(list.path(), "/v1/time-sessions");
    EXPECT_EQ(list.query(), "user_id=a%26b&from=2024-05-01&per_page=200");
    EXPECT_EQ(list.query_param("user_id"), "a&b");
    EXPECT_EQ(list.query_param("per_page"), "200");
    EXPECT_FALSE(list.query_param("to"));
    // The GET has no body, so json() gives a discarded value.
    EXPECT_TRUE(list.json().is_discarded());

    // Without a '?' the path must match exactly, so "/time" matches nothing. With a '?' the whole
    // target must match, query included.
    EXPECT_EQ(server.requests_to("/time-sessions").size(), 1u);
    EXPECT_EQ(server.requests_to("/time-sessions?user_id=a%26b&from=2024-05-01&per_page=200").size(), 1u);
    EXPECT_TRUE(server.requests_to("/time-sessions?user_id=other").empty());
    EXPECT_TRUE(server.requests_to("/time").empty());
    server.clear_requests();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(WorkspaceServerTest, RecordsRefusedAndInjectedRequestsToo) {
    server.fail(Endpoint::exact("GET", "/desktop/sync"), Failure::truncated_body());
    get("/desktop/sync", std::nullopt);
    get("/nowhere", std::nullopt);
    // A target the server cannot route still counts among the three recorded requests.
    client.send({"GET", "/../outside", std::nullopt, std::nullopt, {}});
    EXPECT_EQ(server.requests().size(), 3u);
}

// The first request opens a connection, and the next two reuse it. "Connection: close" makes the
// server close after answering, so the request after it opens a new connection.
TEST_F(WorkspaceServerTest, KeepsConnectionsAlive) {
    std::string token = tokens().access_token;
    EXPECT_EQ(get("/desktop/sync", token).new_connections, 1);
    EXPECT_EQ(post("/activity/batch", token, json::object()).new_connections, 0);
    EXPECT_EQ(get("/desktop/sync", token).new_connections, 0);
    Reply closing = client.send({"GET", "/desktop/sync", token, std::nullopt, {"Connection: close"}});
    EXPECT_EQ(closing.status, 200);
    EXPECT_EQ(get("/desktop/sync", token).new_connections, 1);
}

// Six threads each post ten bodies, each on its own client. The observer runs on the server's
// thread, so its counter is atomic.
TEST_F(WorkspaceServerTest, ConcurrentClientsAreAllRecordedAndObserved) {
    std::string token = tokens().access_token;
    std::atomic<int> observed{0};
    server.on_request([&](const RecordedRequest&) { ++observed; });
    constexpr int kThreads = 6, kEach = 10;
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Client c(server.base_url());
            for (int i = 0; i < kEach; ++i) {
                json body = {{"thread", t}, {"i", i}};
                if (c.send({"POST", "/activity/batch", token, body.dump(), {}}).status == 200) ++answered;
            }
        });
    }
    // Reads the recording while other threads are adding to it, to exercise the server's locking.
    for (int i = 0; i < kEach; ++i) server.requests();  // reading while others write
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered, kThreads * kEach);
    EXPECT_TRUE(server.wait_for_requests("/activity/batch", kThreads * kEach, 10s));
    EXPECT_EQ(observed, kThreads * kEach);
    // Sixty distinct (thread, i) pairs show that no request was lost or recorded twice.
    std::set<std::pair<int, int>> seen;
    for (const auto& r : server.requests_to("/activity/batch")) seen.emplace(r.json()["thread"], r.json()["i"]);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(WorkspaceServerTest, WaitForRequestsGivesUpWhenNoneCome) {
    // No request is sent, so the wait gives up and returns false after 50 ms.
    EXPECT_FALSE(server.wait_for_requests("/desktop/sync", 1, 50ms));
}

// ---------------------------------------------------------------- framing on a raw socket

class RawConnection {
public:
    // A blocking asio socket that sends bytes exactly as written, past libcurl's framing. pending_
    // keeps bytes that read_until read beyond the end of a head.
    explicit RawConnection(std::uint16_t port) : socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    }
    void write(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
    std::string read_head() {
        asio::error_code ec;
        // n includes the blank line that ends the head. Any bytes read beyond it stay in pending_
        // for the next read.
        std::size_t n = asio::read_until(socket_, asio::dynamic_buffer(pending_), "\r\n\r\n", ec);
        if (ec) return {};
        std::string head = pending_.substr(0, n);
        pending_.erase(0, n);
        return head;
    }
    std::string read_to_end() {
        asio::error_code ec;
        // Reads until the server closes. ec absorbs the end-of-file error, and the result includes
        // any bytes left from an earlier read_head.
        asio::read(socket_, asio::dynamic_buffer(pending_), ec);
        return std::exchange(pending_, {});
    }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    std::string pending_;
};

TEST_F(WorkspaceServerTest, PipelinedRequestsAreAnsweredInOrder) {
    std::string token = tokens().access_token;
    RawConnection raw(server.port());
    // Two requests in one write. Content-Length 2 tells the server where the first body ends and
    // the second request starts. "Connection: close" on the second request ends the stream, so
    // read_to_end returns.
    raw.write("POST /v1/idle-events HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + token +
              "\r\nContent-Length: 2\r\n\r\n{}"
              "GET /v1/nowhere HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::string all = raw.read_to_end();
    std::size_t first = all.find("HTTP/1.1 201 ");
    std::size_t second = all.find("HTTP/1.1 404 ");
    ASSERT_NE(first, std::string::npos) << all;
    ASSERT_NE(second, std::string::npos) << all;
    EXPECT_LT(first, second);
    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].body, "{}");
    EXPECT_EQ(recorded[1].target, "/v1/nowhere");
}

TEST_F(WorkspaceServerTest, ContinueIsSentBeforeTheBodyIsAwaited) {
    RawConnection raw(server.port());
    const std::string body = R"({"refresh_token":"x"})";
    // The body is held back until the interim answer arrives; if the server waited for the body
    // first, read_head would block. The refresh token is unknown, so the final answer is 401.
    raw.write("POST /v1/auth/refresh HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nConnection: close\r\n"
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_EQ(raw.read_head(), "HTTP/1.1 100 Continue\r\n\r\n");
    raw.write(body);
    EXPECT_EQ(raw.read_to_end().rfind("HTTP/1.1 401 ", 0), 0u);
}

// Each framing the server does not support gets an error and a closed connection: 501 for a
// chunked request body, 400 for a length that is not a number or a request line without a version,
// and 431 for a head of over 70,000 bytes.
TEST_F(WorkspaceServerTest, UnsupportedFramingIsRefusedAndClosed) {
    struct Case {
        const char* name;
        std::string request;
        const char* status_line;
    };
    const Case cases[] = {
        {"chunked", "POST /v1/idle-events HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         "HTTP/1.1 501 "},
        {"bad length", "POST /v1/idle-events HTTP/1.1\r\nContent-Length: two\r\n\r\n{}", "HTTP/1.1 400 "},
        {"no version", "GET /v1/desktop/sync\r\n\r\n", "HTTP/1.1 400 "},
        {"huge head", "GET /v1/desktop/sync HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection raw(server.port());
        raw.write(c.request);
        std::string answer = raw.read_to_end();
        EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer.substr(0, 80);
        EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    }
    EXPECT_TRUE(server.requests().empty()) << "requests that could not be framed are not recorded";
}

// ---------------------------------------------------------------- HTTPS

TEST(WorkspaceServerTls, SelfSignedCertificateIsRefusedUnlessTrusted) {
    // Options uses designated initializers; the fields not named keep their defaults.
    WorkspaceServer server({.tls = true});
    server.add_account("ada@example.com", "s3cret", kUser, kWorkspace);
    ASSERT_EQ(server.base_url().rfind("https://127.0.0.1:", 0), 0u);
    ASSERT_NE(server.certificate_pem().find("BEGIN CERTIFICATE"), std::string::npos);
    Call login{"POST", "/auth/login", std::nullopt, login_body("ada@example.com", "s3cret"), {}};

    // With verification off, the self-signed certificate is accepted and the login goes through.
    Reply unverified = Client(server.base_url(), {.verify = false, .trusted_pem = ""}).send(login);
    EXPECT_EQ(unverified.code, CURLE_OK);
    EXPECT_EQ(unverified.status, 200);

    // The default trust store does not hold the server's certificate, so the handshake fails
    // before any request is sent.
    Reply verified = Client(server.base_url(), {.verify = true, .trusted_pem = ""}).send(login);
    EXPECT_EQ(verified.code, CURLE_PEER_FAILED_VERIFICATION);

    // Trusting exactly this PEM passes both the peer check and the host check.
    Reply trusted = Client(server.base_url(), {.verify = true, .trusted_pem = server.certificate_pem()}).send(login);
    EXPECT_EQ(trusted.code, CURLE_OK) << "the certificate is sound: only the missing trust refuses it";
    EXPECT_EQ(trusted.status, 200);
    // Only the two logins that passed the handshake reached the server.
    EXPECT_EQ(server.requests_to("/auth/login").size(), 2u);
}

TEST(WorkspaceServerTls, EachServerMakesItsOwnCertificate) {
    WorkspaceServer a({.tls = true});
    WorkspaceServer b({.tls = true});
    // Two servers in one process must produce different certificates.
    EXPECT_NE(a.certificate_pem(), b.certificate_pem());
}

// ---------------------------------------------------------------- standalone process

struct Child {
    // Owns the child's pid and the parent's ends of both pipes. The destructor kills and reaps any
    // child still running, so none is left behind as a zombie; wait_exit sets pid to -1 to skip
    // that.
    pid_t pid = -1;
    int stdin_fd = -1;
    FILE* stdout_file = nullptr;

    ~Child() {
        if (stdin_fd >= 0) close(stdin_fd);
        if (stdout_file) fclose(stdout_file);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Reads one line of at most 4,095 characters and drops its newline; an empty string means end
    // of file.
    std::string read_line() {
        std::array<char, 4096> line{};
        if (!fgets(line.data(), line.size(), stdout_file)) return {};
        std::string s(line.data());
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    int wait_exit() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        // -1 when the child did not exit normally, for example when it was killed by a signal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Both pipes are made with O_CLOEXEC, so the child keeps only the descriptors that adddup2 places
// on 0 and 1; dup2 clears the flag on those copies. The macro WORKSPACE_SERVER_MAIN becomes
// argv[0] and is the path posix_spawn runs.
std::unique_ptr<Child> spawn_server(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    args.insert(args.begin(), WORKSPACE_SERVER_MAIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto child = std::make_unique<Child>();
    int rc = posix_spawn(&child->pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends, so closing stdin_fd later gives the child end of file,
    // and the child exiting gives the parent end of file.
    close(in[0]);
    close(out[1]);
    child->stdin_fd = in[1];
    child->stdout_file = fdopen(out[0], "r");
    // When posix_spawn fails, no process exists, so the destructor must neither kill nor wait.
    if (rc != 0) child->pid = -1;
    return rc == 0 ? std::move(child) : nullptr;
}

TEST(WorkspaceServerProcess, ServesTheSeededAccountUntilToldToStop) {
    enum class Stop { CloseStdin, Sigterm };
    // Runs both ways of stopping the child, and each must end with exit status 0.
    for (Stop stop : {Stop::CloseStdin, Stop::Sigterm}) {
        SCOPED_TRACE(stop == Stop::CloseStdin ? "stdin closed" : "SIGTERM");
        auto child = spawn_server({"--email", "ada@example.com", "--password", "s3cret", "--log-requests"});
        ASSERT_TRUE(child);
        std::string first = child->read_line();
        ASSERT_EQ(first.rfind("PORT ", 0), 0u) << first;
        // substr(5) skips "PORT ", leaving the port number.
        std::string base = "http://127.0.0.1:" + first.substr(5);

        Reply login = Client(base).send({"POST", "/auth/login", std::nullopt, login_body("ada@example.com", "s3cret"), {}});
        EXPECT_EQ(login.status, 200) << login.body;
        EXPECT_EQ(login.envelope()["data"]["user"]["email"], "ada@example.com");
        // The child prints one line per recorded request, so this is the login that was just sent.
        std::string logged = child->read_line();
        ASSERT_EQ(logged.rfind("REQUEST ", 0), 0u) << logged;
        // substr(8) skips "REQUEST ", leaving the JSON object.
        json line = json::parse(logged.substr(8));
        EXPECT_EQ(line["target"], "/v1/auth/login");
        EXPECT_EQ(json::parse(line["body"].get<std::string>())["password"], "s3cret");

        if (stop == Stop::CloseStdin) {
            // Closing the only write end gives the child's stdin reader end of file, and the
            // reader then raises SIGTERM in the child.
            close(child->stdin_fd);
            child->stdin_fd = -1;
        } else {
            kill(child->pid, SIGTERM);
        }
        EXPECT_EQ(child->wait_exit(), 0);
    }
}

TEST(WorkspaceServerProcess, RefusesUnknownFlags) {
    // An email without a password fails the pairing check in parse_flags, so the child prints the
    // usage text and exits with 2.
    auto child = spawn_server({"--email", "only-half"});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait_exit(), 2);
}

}  // namespace
