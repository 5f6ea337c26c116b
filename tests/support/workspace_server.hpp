#pragma once
// An in-process stand-in for the workspace server: JSON REST under /v1 on
// 127.0.0.1, served on a thread of its own, recording every request and able
// to misbehave on demand so that client code can be driven through its
// failure paths.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

// One request as it arrived on the wire.
struct RecordedRequest {
    std::string method;
    std::string target;  // as sent, with "/v1" and the query: "/v1/time-sessions?user_id=u1"
    std::vector<std::pair<std::string, std::string>> headers;  // arrival order, names as sent
    std::string body;                                           // raw bytes
    std::chrono::system_clock::time_point received_at;
    std::chrono::steady_clock::time_point received_steady;

    std::string path() const;   // target without the query
    std::string query() const;  // text after '?', empty when none
    // First header of that name, compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
    // The token of "Authorization: Bearer <token>", if that is what was sent.
    std::optional<std::string> bearer_token() const;
    // A query member, percent-decoded; none when absent.
    std::optional<std::string> query_param(std::string_view name) const;
    // The body as JSON; a discarded value when it is not JSON.
    nlohmann::json json() const;
};

// One part of a multipart/form-data body.
struct MultipartPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string body;
};

// Splits a multipart/form-data request into its parts; none when the content
// type names no boundary or the body does not follow it.
std::optional<std::vector<MultipartPart>> parse_multipart(const RecordedRequest& request);

// Which requests a failure applies to. Paths are API paths without "/v1" and
// are compared against the request's path without its query. An empty method
// matches every method.
struct Endpoint {
    enum class Match { Exact, Prefix };
    std::string method;
    std::string path;
    Match match = Match::Exact;

    static Endpoint exact(std::string method, std::string path);
    static Endpoint prefix(std::string method, std::string path);
    bool matches(std::string_view method, std::string_view api_path) const;
};

// A misbehaviour to inject. Build one with a factory, optionally limit it with
// times(n) (default: every matching request) and add a delay with after().
class Failure {
public:
    enum class Kind {
        None,                // answer normally (only useful with after())
        Status,              // an error envelope with the given status
        UnauthorizedUntilRefresh,
        TruncatedBody,       // Content-Length promises more than is sent, then close
        EndlessChunkedBody,  // a body that never ends, chunked
        EndlessSizedBody,    // a body that never ends, under a Content-Length of a terabyte
        RawBody,             // exactly the given body
        DropConnection,      // read the request, then close without answering
        Redirect,            // the status with a Location header and an empty body
    };

    static Failure status(int code, std::optional<std::string> message = std::nullopt);
    // 401 on the endpoint until a successful POST /auth/refresh, then normal.
    static Failure unauthorized_until_refresh();
    // The normal answer, after waiting. The server keeps serving others meanwhile.
    static Failure delay(std::chrono::milliseconds wait);
    static Failure truncated_body();
    // An answer with this status whose body never ends: filler streams until
    // the client hangs up, or until 512 MiB have gone out, when the connection
    // is closed. Its status is whole, so a 2xx counts as accepted.
    static Failure endless_chunked_body(int status = 200);
    static Failure endless_sized_body(int status = 200);
    static Failure drop_connection();
    static Failure raw_body(std::string body, int status = 200,
                            std::string content_type = "application/json");
    // A redirect: `status` (301, 302, 307, 308 ...) pointing at `location`.
    static Failure redirect(int status, std::string location);
    static Failure non_json();       // 200 with "<html>oops"
    static Failure duplicate_key();  // 200 with a "data" object that holds "id" twice

    Failure times(int n) const;  // only the next n matching requests
    Failure after(std::chrono::milliseconds wait) const;

    Kind kind() const { return kind_; }
    int status_code() const { return status_; }
    const std::optional<std::string>& message() const { return message_; }
    const std::string& body() const { return body_; }
    const std::string& content_type() const { return content_type_; }
    std::chrono::milliseconds wait() const { return wait_; }
    std::optional<int> remaining() const { return remaining_; }

private:
    Kind kind_ = Kind::None;
    int status_ = 200;
    std::optional<std::string> message_;
    std::string body_;
    std::string content_type_ = "application/json";
    std::chrono::milliseconds wait_{0};
    std::optional<int> remaining_;  // none: persistent
};

struct TokenPair {
    std::string access_token;
    std::string refresh_token;
};

class WorkspaceServer {
public:
    struct Options {
        bool tls = false;         // HTTPS with a self-signed certificate made at start
        std::uint16_t port = 0;   // 0: an ephemeral port
        // Any loopback address will do: 127.0.0.2 stands for another server.
        std::string address = "127.0.0.1";
    };

    // Binds 127.0.0.1 and starts serving; throws std::system_error when the
    // port cannot be bound and std::runtime_error when TLS set-up fails.
    WorkspaceServer();
    explicit WorkspaceServer(Options options);
    // Stops at once, also while answers are being delayed, and joins the thread.
    ~WorkspaceServer();
    WorkspaceServer(const WorkspaceServer&) = delete;
    WorkspaceServer& operator=(const WorkspaceServer&) = delete;

    std::string base_url() const;  // "http://127.0.0.1:PORT" (its address), without "/v1"
    std::uint16_t port() const;
    // The self-signed certificate in PEM form; empty without TLS.
    std::string certificate_pem() const;

    // Accounts and tokens.
    void add_account(std::string email, std::string password, nlohmann::json user,
                     nlohmann::json workspace);
    // Issues a pair as a successful sign-in would; none for an unknown account.
    std::optional<TokenPair> issue_tokens(std::string_view email);
    // Every access token issued so far stops being accepted; refresh tokens stay valid.
    void revoke_access_tokens();

    // Canned data: the "data" of GET /desktop/sync and of GET /time-sessions.
    void set_desktop_sync(nlohmann::json data);
    void set_time_sessions(nlohmann::json data);
    static nlohmann::json default_desktop_sync();
    // Starts answer the server's own clock moved by `offset` as their start
    // time (an hour back: -3600s) instead of the time the client sent; none
    // goes back to the client's time.
    void set_start_offset(std::optional<std::chrono::seconds> offset);

    // Failure injection; the earliest added failure that matches wins.
    void fail(Endpoint endpoint, Failure failure);
    void reset_failures();

    // Recording. Paths given here are API paths without "/v1"; a request
    // matches when its path equals it, or its whole target (query included)
    // does when the argument holds a '?'.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view api_path) const;
    // Forgets the requests recorded so far, accepted ones included.
    void clear_requests();
    // The requests whose answer was a whole 2xx, in the order they were
    // answered; a delayed answer counts from the moment it was decided, so a
    // client that goes away meanwhile has still been "accepted".
    std::vector<RecordedRequest> accepted() const;
    // Waits until at least count requests to api_path have been recorded.
    bool wait_for_requests(std::string_view api_path, std::size_t count,
                           std::chrono::milliseconds timeout) const;
    // Endless answers: the body bytes written so far, all connections
    // together, and a wait until none of them is streaming any more.
    std::uint64_t endless_bytes_sent() const;
    bool wait_for_endless_answers_to_end(std::chrono::milliseconds timeout) const;
    // Called on the server's thread for each request as it is recorded.
    void on_request(std::function<void(const RecordedRequest&)> observer);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
