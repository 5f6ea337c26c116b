/*
 * Serves a scripted copy of the workspace HTTP API under /v1, over plain TCP or TLS with a
 * self-signed certificate, from asio coroutines on a background thread. Each connection reads one
 * request at a time, with Content-Length framing only, and hands it to Backend. Backend records
 * the request, applies the first scripted Failure that matches, or else routes it to a handler
 * working on in-memory accounts, tokens and data, and returns a Plan. The connection coroutine
 * then carries out the Plan: wait, answer, cut the body short, drop the connection, or stream
 * without end. Tests change state and read the request log from their own thread through
 * WorkspaceServer, which forwards to Backend under its one mutex.
 */
#include "tests/support/workspace_server.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testing_support {

namespace {

using tcp = asio::ip::tcp;
using json = nlohmann::json;

// Only targets that begin with this prefix reach routing; any other target is answered with 404.
constexpr std::string_view kApiPrefix = "/v1";
// A request head longer than this is refused with 431 before any parsing.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// A Content-Length larger than this is refused with 413 before any body byte is read.
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;

// ---------------------------------------------------------------- text helpers

char lower_char(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// ASCII case-insensitive comparison; strings of different lengths are never equal.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_char(x) == lower_char(y); });
}

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// Strips only spaces and tabs, the blanks HTTP allows around field values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Returns -1 for a character that is not a hex digit, which makes percent_decode keep the '%' as
// written.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower_char(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Only %XX is decoded: the client under test is expected to encode '+' itself,
// so a literal '+' must stay visible.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only a complete escape is decoded: "a%2Fb" gives "a/b", while "%4" at the end or "%zz"
        // stay as they are.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]);
            int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// Parameters of a header value such as `form-data; name="file"; filename="a.webp"`,
// keyed by lower-case name; quoted values may hold ';'.
std::map<std::string, std::string> header_params(std::string_view value) {
    std::map<std::string, std::string> params;
    // Parsing starts after the first ';', so the leading value (for example "form-data") is never
    // taken as a parameter. `form-data; name="file"; filename="a.webp"` gives {filename: a.webp,
    // name: file}.
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        std::size_t eq = value.find('=', i);
        // A parameter with no '=' ends the parsing; the parameters found before it are kept.
        if (eq == std::string_view::npos) break;
        std::string key(trim(value.substr(i, eq - i)));
        std::transform(key.begin(), key.end(), key.begin(), lower_char);
        std::size_t j = eq + 1;
        std::string val;
        if (j < value.size() && value[j] == '"') {
            for (++j; j < value.size() && value[j] != '"'; ++j) {
                // Inside quotes a backslash escapes the next character, so \" and \; become plain
                // characters of the value.
                if (value[j] == '\\' && j + 1 < value.size()) ++j;
                val.push_back(value[j]);
            }
            i = value.find(';', j);
        } else {
            std::size_t end = value.find(';', j);
            val = std::string(trim(value.substr(j, end == std::string_view::npos ? value.size() - j : end - j)));
            i = end;
        }
        // emplace does not overwrite, so when a name repeats, its first value wins.
        params.emplace(std::move(key), std::move(val));
    }
    return params;
}

// The name is compared case-insensitively, and the first matching field wins.
std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

// Writes whole seconds only, in UTC with a numeric "+00:00" offset; the fraction of the time point
// is dropped.
std::string rfc3339_at(std::chrono::system_clock::time_point at) {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return out;
}

std::string now_rfc3339() { return rfc3339_at(std::chrono::system_clock::now()); }

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        // An unknown code still gets a non-empty phrase, so the status line stays well formed.
        default: return "Status";
    }
}

// ---------------------------------------------------------------- answers

struct Response {
    // With the default fields, a Response is a 200 JSON answer with an empty body.
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::string location;  // a Location header, when not empty
};

// What the connection does with one request.
struct Plan {
    Response response;
    // A delay applied before any of the other choices in the plan.
    std::chrono::milliseconds wait{0};
    // Sends half of the body under a Content-Length for all of it, then closes.
    bool truncate = false;
    bool drop = false;  // close without answering
    // Streams a body that never ends, in place of the response body.
    bool endless = false;
    bool chunked = false;  // of an endless body
};

// Wraps data in the API envelope {"success":true,"data":...,"error":null}.
Response ok(json data, int status = 200) {
    return {status, "application/json", json{{"success", true}, {"data", std::move(data)}, {"error", nullptr}}.dump(), ""};
}

Response error(int status, std::optional<std::string> message) {
    // With no message the "error" member is JSON null; otherwise it is an object with "message".
    json err = message ? json{{"message", *message}} : json(nullptr);
    return {status, "application/json", json{{"success", false}, {"data", nullptr}, {"error", std::move(err)}}.dump(), ""};
}

// The length is passed apart from the body, because a truncated answer announces the whole length
// while sending only half of it.
std::string serialize_head(const Response& r, std::size_t content_length, bool keep_alive) {
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reason_phrase(r.status)) + "\r\n";
    head += "Content-Type: " + r.content_type + "\r\n";
    if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
    head += "Content-Length: " + std::to_string(content_length) + "\r\n";
    head += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    head += "\r\n";
    return head;
}

// ---------------------------------------------------------------- routing

// A path pattern whose "{}" segments match any one non-empty segment.
bool path_matches(std::string_view pattern, std::string_view path) {
    // Both strings are walked one "/segment" at a time. "/time-sessions/{}/stop" matches
    // "/time-sessions/abc/stop" but not "/time-sessions//stop", and a trailing slash leaves an
    // extra segment on one side, so "/auth/login/" does not match "/auth/login".
    while (!pattern.empty() || !path.empty()) {
        if (pattern.empty() || path.empty() || pattern[0] != '/' || path[0] != '/') return false;
        pattern.remove_prefix(1);
        path.remove_prefix(1);
        std::size_t pe = std::min(pattern.find('/'), pattern.size());
        std::size_t se = std::min(path.find('/'), path.size());
        std::string_view pseg = pattern.substr(0, pe), sseg = path.substr(0, se);
        if (pseg == "{}" ? sseg.empty() : pseg != sseg) return false;
        pattern.remove_prefix(pe);
        path.remove_prefix(se);
    }
    return true;
}

// Returns the segment at the given zero-based index. For "/time-sessions/abc/stop" and index 1,
// the first pass ends at the slash before "abc" and the second returns "abc". Past the last
// segment it returns an empty string.
std::string segment(std::string_view path, std::size_t index) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i <= index; ++i) {
        std::size_t start = path.find('/', pos);
        if (start == std::string_view::npos) return {};
        std::size_t end = std::min(path.find('/', start + 1), path.size());
        if (i == index) return std::string(path.substr(start + 1, end - start - 1));
        pos = end;
    }
    return {};
}

// Open routes need no token; Bearer routes need an access token that is currently issued.
enum class Access { Open, Bearer };

class Backend;
using Handler = Response (Backend::*)(const RecordedRequest&, std::string_view api_path);

// The handler is a member pointer, called on the Backend that routes the request.
struct Route {
    std::string_view method;
    std::string_view pattern;
    Access access;
    Handler handler;
};

// The password is compared as plain text at login; user and workspace are echoed back in the login
// answer.
struct Account {
    std::string password;
    json user;
    json workspace;
};

// What a refresh token buys back: whose it is and the access token it came with.
struct Grant {
    // Keeping the access token lets a refresh or a logout remove the access token that came with
    // this refresh token.
    std::string email;
    std::string access_token;
};

// Everything but the sockets: accounts, tokens, canned data, failures and the
// request log, behind one lock so tests may poke at it from their own thread.
class Backend {
public:
    // Takes the request by value, because it is recorded, planned and, when accepted, moved into
    // accepted_.
    Plan plan(RecordedRequest request);

    void add_account(std::string email, Account account) {
        std::lock_guard lock(mutex_);
        accounts_[std::move(email)] = std::move(account);
    }
    // Gives nullopt for an unknown e-mail. A new pair is added next to any already issued, and
    // none of the old ones is revoked.
    std::optional<TokenPair> issue_tokens(std::string_view email) {
        std::lock_guard lock(mutex_);
        if (!accounts_.count(std::string(email))) return std::nullopt;
        return issue_locked(std::string(email));
    }
    // Refresh tokens survive this, so a client must go through refresh to get a working access
    // token again.
    void revoke_access_tokens() {
        std::lock_guard lock(mutex_);
        access_tokens_.clear();
    }
    void set_desktop_sync(json data) {
        std::lock_guard lock(mutex_);
        desktop_sync_ = std::move(data);
    }
    void set_time_sessions(json data) {
        std::lock_guard lock(mutex_);
        time_sessions_ = std::move(data);
    }
    void set_start_offset(std::optional<std::chrono::seconds> offset) {
        std::lock_guard lock(mutex_);
        start_offset_ = offset;
    }
    // Failures are kept in the order added; take_failure_locked uses the first that matches, so an
    // earlier broad prefix hides a later exact path.
    void fail(Endpoint endpoint, Failure failure) {
        std::lock_guard lock(mutex_);
        failures_.emplace_back(std::move(endpoint), std::move(failure));
    }
    void reset_failures() {
        std::lock_guard lock(mutex_);
        failures_.clear();
    }
    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<RecordedRequest> requests_to(std::string_view api_path) const {
        std::lock_guard lock(mutex_);
        return select_locked(api_path);
    }
    // Both logs are emptied together, so accepted() never lists a request that requests() no
    // longer holds.
    void clear_requests() {
        std::lock_guard lock(mutex_);
        requests_.clear();
        accepted_.clear();
    }
    std::vector<RecordedRequest> accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    bool wait_for(std::string_view api_path, std::size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        // record() notifies recorded_ after each stored request, and the predicate counts the
        // matching requests again each time, under the lock.
        return recorded_.wait_for(lock, timeout, [&] { return select_locked(api_path).size() >= count; });
    }
    // The observer is called with each request before any answer is planned, on the server thread
    // and outside the lock.
    void on_request(std::function<void(const RecordedRequest&)> observer) {
        std::lock_guard lock(mutex_);
        observer_ = std::move(observer);
    }

private:
    void record(const RecordedRequest& request);
    Plan plan_locked(const RecordedRequest& request);
    std::vector<RecordedRequest> select_locked(std::string_view api_path) const;
    std::optional<Failure> take_failure_locked(std::string_view method, std::string_view api_path);
    Plan plan_failure_locked(const Failure& failure, const RecordedRequest& request, std::string_view api_path);
    Response route_locked(const RecordedRequest& request, std::string_view api_path);
    bool authorised_locked(const RecordedRequest& request) const;
    TokenPair issue_locked(const std::string& email);
    // One counter serves every kind, so ids are unique across kinds: a login then a device
    // registration gives "access-1", "refresh-2", "device-3".
    std::string next_id(std::string_view kind) { return std::string(kind) + "-" + std::to_string(++counter_); }

    Response login(const RecordedRequest&, std::string_view);
    Response logout(const RecordedRequest&, std::string_view);
    Response refresh(const RecordedRequest&, std::string_view);
    Response register_device(const RecordedRequest&, std::string_view);
    Response desktop_sync(const RecordedRequest&, std::string_view);
    Response list_sessions(const RecordedRequest&, std::string_view);
    Response start_session(const RecordedRequest&, std::string_view);
    Response stop_session(const RecordedRequest&, std::string_view);
    Response sync_sessions(const RecordedRequest&, std::string_view);
    Response activity_batch(const RecordedRequest&, std::string_view);
    Response idle_event(const RecordedRequest&, std::string_view);
    Response upload_screenshot(const RecordedRequest&, std::string_view);

    static const std::vector<Route>& routes();

    // Mutable so the const readers can lock; the one mutex guards every member below, and
    // recorded_ waits on it.
    mutable std::mutex mutex_;
    mutable std::condition_variable recorded_;
    std::map<std::string, Account> accounts_;
    // The map key is the token itself; a token counts as valid exactly while it is a key here.
    std::map<std::string, std::string> access_tokens_;   // token -> e-mail
    std::map<std::string, Grant> refresh_tokens_;        // refresh token -> grant
    // Maps each fingerprint to its id, so a second registration of the same fingerprint gets the
    // same id.
    std::map<std::string, std::string> devices_;         // fingerprint -> device id
    json desktop_sync_ = WorkspaceServer::default_desktop_sync();
    json time_sessions_ = json{{"data", json::array()}};
    std::vector<std::pair<Endpoint, Failure>> failures_;
    std::vector<RecordedRequest> requests_;
    // Holds requests answered with a 2xx status whose answer is not truncated.
    std::vector<RecordedRequest> accepted_;  // answered with a whole 2xx
    std::function<void(const RecordedRequest&)> observer_;
    std::uint64_t counter_ = 0;
    // When set, session starts are stamped with now plus this offset instead of the client's own
    // time.
    std::optional<std::chrono::seconds> start_offset_;
};

// The order of the table matters for errors: once a pattern matches, a later method mismatch gives
// 405 instead of 404.
const std::vector<Route>& Backend::routes() {
    static const std::vector<Route> table = {
        {"POST", "/auth/login", Access::Open, &Backend::login},
        {"POST", "/auth/logout", Access::Bearer, &Backend::logout},
        {"POST", "/auth/refresh", Access::Open, &Backend::refresh},
        {"POST", "/devices/register", Access::Bearer, &Backend::register_device},
        {"GET", "/desktop/sync", Access::Bearer, &Backend::desktop_sync},
        {"GET", "/time-sessions", Access::Bearer, &Backend::list_sessions},
        {"POST", "/time-sessions/start", Access::Bearer, &Backend::start_session},
        {"POST", "/time-sessions/sync", Access::Bearer, &Backend::sync_sessions},
        {"POST", "/time-sessions/{}/stop", Access::Bearer, &Backend::stop_session},
        {"POST", "/activity/batch", Access::Bearer, &Backend::activity_batch},
        {"POST", "/idle-events", Access::Bearer, &Backend::idle_event},
        {"POST", "/screenshots/upload", Access::Bearer, &Backend::upload_screenshot},
    };
    return table;
}

// The prefix must end the path or be followed by '/': "/v1x" is refused, and "/v1/auth/login?x=1"
// gives "/auth/login" because path() drops the query.
std::optional<std::string> api_path_of(const RecordedRequest& request) {
    std::string path = request.path();
    if (path.compare(0, kApiPrefix.size(), kApiPrefix) != 0) return std::nullopt;
    std::string rest = path.substr(kApiPrefix.size());
    if (!rest.empty() && rest[0] != '/') return std::nullopt;
    return rest;
}

bool request_selected(const RecordedRequest& request, std::string_view api_path) {
    std::string wanted = std::string(kApiPrefix) + std::string(api_path);
    // When the selector has a query, the whole target must match; without one, any query on the
    // request matches.
    if (api_path.find('?') != std::string_view::npos) return request.target == wanted;
    return request.path() == wanted;
}

Plan Backend::plan(RecordedRequest request) {
    // record() takes the lock itself and calls the observer outside it, so it runs before this
    // lock is taken.
    record(request);
    std::lock_guard lock(mutex_);
    Plan planned = plan_locked(request);
    const int status = planned.response.status;
    if (status >= 200 && status <= 299 && !planned.truncate) accepted_.push_back(std::move(request));
    return planned;
}

Plan Backend::plan_locked(const RecordedRequest& request) {
    // Any exception from a handler becomes a 500, so the connection still gets an answer.
    try {
        auto api_path = api_path_of(request);
        if (!api_path) return {error(404, "not found")};
        if (auto failure = take_failure_locked(request.method, *api_path))
            return plan_failure_locked(*failure, request, *api_path);
        return {route_locked(request, *api_path)};
    } catch (const std::exception& e) {
        return {error(500, std::string("test server fault: ") + e.what())};
    }
}

void Backend::record(const RecordedRequest& request) {
    // The observer is copied under the lock and called after it is released, so an observer may
    // call back into Backend without blocking on the non-recursive mutex.
    std::function<void(const RecordedRequest&)> observer;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        observer = observer_;
    }
    recorded_.notify_all();
    if (observer) observer(request);
}

std::vector<RecordedRequest> Backend::select_locked(std::string_view api_path) const {
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_)
        if (request_selected(r, api_path)) out.push_back(r);
    return out;
}

std::optional<Failure> Backend::take_failure_locked(std::string_view method, std::string_view api_path) {
    // Exhausted failures are removed first. A failure set with times(2) is used, left with 1, used
    // again, left with 0, and then removed on the next request. A failure without a count stays
    // until it is reset.
    std::erase_if(failures_, [](const auto& f) { return f.second.remaining() && *f.second.remaining() <= 0; });
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (!it->first.matches(method, api_path)) continue;
        Failure chosen = it->second;
        if (auto left = chosen.remaining()) it->second = it->second.times(*left - 1);
        return chosen;
    }
    return std::nullopt;
}

Plan Backend::plan_failure_locked(const Failure& failure, const RecordedRequest& request,
                                  std::string_view api_path) {
    Plan plan;
    // The wait applies to every kind, so a failure built only to delay still waits before it
    // answers normally.
    plan.wait = failure.wait();
    switch (failure.kind()) {
        case Failure::Kind::Status:
            plan.response = error(failure.status_code(), failure.message());
            break;
        case Failure::Kind::UnauthorizedUntilRefresh:
            plan.response = error(401, "access token expired");
            break;
        case Failure::Kind::RawBody:
            plan.response = {failure.status_code(), failure.content_type(), failure.body(), ""};
            break;
        case Failure::Kind::TruncatedBody:
            plan.truncate = true;
            // Truncated and plain answers still run the real handler, so their side effects, such
            // as issuing tokens, still happen.
            plan.response = route_locked(request, api_path);
            break;
        case Failure::Kind::EndlessChunkedBody:
        case Failure::Kind::EndlessSizedBody:
            plan.endless = true;
            plan.chunked = failure.kind() == Failure::Kind::EndlessChunkedBody;
            // The endless kinds send only a status and leave the body empty; stream_endless writes
            // the body itself.
            plan.response.status = failure.status_code();
            break;
        case Failure::Kind::None:
            plan.response = route_locked(request, api_path);
            break;
        case Failure::Kind::DropConnection:
            plan.drop = true;
            break;
        case Failure::Kind::Redirect:
            // The redirect target is stored in the failure's body and comes out as the Location
            // header, over an empty body.
            plan.response = {failure.status_code(), "text/plain", "", failure.body()};
            break;
    }
    return plan;
}

Response Backend::route_locked(const RecordedRequest& request, std::string_view api_path) {
    bool path_known = false;
    for (const Route& route : routes()) {
        if (!path_matches(route.pattern, api_path)) continue;
        path_known = true;
        // The access check comes only after the method matches, so a wrong method is answered 405
        // even without a token.
        if (route.method != request.method) continue;
        if (route.access == Access::Bearer && !authorised_locked(request))
            return error(401, "invalid or expired access token");
        return (this->*route.handler)(request, api_path);
    }
    return path_known ? error(405, "method not allowed") : error(404, "not found");
}

bool Backend::authorised_locked(const RecordedRequest& request) const {
    // Only a token currently in access_tokens_ passes; revoked, refreshed and logged-out tokens
    // fail.
    auto token = request.bearer_token();
    return token && access_tokens_.count(*token) != 0;
}

TokenPair Backend::issue_locked(const std::string& email) {
    // Both tokens come from next_id, so they are unique and predictable, for example "access-5"
    // and "refresh-6".
    TokenPair pair{next_id("access"), next_id("refresh")};
    access_tokens_[pair.access_token] = email;
    refresh_tokens_[pair.refresh_token] = Grant{email, pair.access_token};
    return pair;
}

// A JSON object body, or none when the body is anything else.
std::optional<json> object_body(const RecordedRequest& request) {
    // json() parses without exceptions; a failed parse gives a discarded value, which is not an
    // object, so it ends up as nullopt here.
    json body = request.json();
    if (!body.is_object()) return std::nullopt;
    return body;
}

// A member that is missing or not a string counts as absent.
std::optional<std::string> string_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Response Backend::login(const RecordedRequest& request, std::string_view) {
    auto body = object_body(request);
    if (!body) return error(400, "invalid JSON body");
    auto email = string_member(*body, "email");
    auto password = string_member(*body, "password");
    if (!email || !password) return error(400, "email and password are required");
    auto account = accounts_.find(*email);
    // An unknown e-mail and a wrong password get the same 401 answer.
    if (account == accounts_.end() || account->second.password != *password)
        return error(401, "Invalid email or password");
    TokenPair pair = issue_locked(*email);
    return ok({{"access_token", pair.access_token},
               {"refresh_token", pair.refresh_token},
               {"user", account->second.user},
               {"workspace", account->second.workspace}});
}

Response Backend::logout(const RecordedRequest& request, std::string_view) {
    // The route is Bearer-only, so a token is present here; every refresh grant made with it is
    // removed as well.
    std::string token = request.bearer_token().value_or("");
    access_tokens_.erase(token);
    for (auto it = refresh_tokens_.begin(); it != refresh_tokens_.end();) {
        if (it->second.access_token == token)
            it = refresh_tokens_.erase(it);
        else
            ++it;
    }
    return ok(json::object());
}

// A refresh token works only once: it and its access token are removed before a new pair is
// issued.
Response Backend::refresh(const RecordedRequest& request, std::string_view) {
    auto body = object_body(request);
    if (!body) return error(400, "invalid JSON body");
    auto token = string_member(*body, "refresh_token");
    if (!token) return error(400, "refresh_token is required");
    auto grant = refresh_tokens_.find(*token);
    if (grant == refresh_tokens_.end()) return error(401, "invalid refresh token");
    std::string email = grant->second.email;
    access_tokens_.erase(grant->second.access_token);
    refresh_tokens_.erase(grant);
    TokenPair pair = issue_locked(email);
    // A renewal is what "401 until renewed" waits for.
    std::erase_if(failures_, [](const auto& f) { return f.second.kind() == Failure::Kind::UnauthorizedUntilRefresh; });
    return ok({{"access_token", pair.access_token}, {"refresh_token", pair.refresh_token}});
}

Response Backend::register_device(const RecordedRequest& request, std::string_view) {
    auto body = object_body(request);
    if (!body) return error(400, "invalid JSON body");
    // A missing fingerprint falls back to the empty key, so all such registrations share one
    // device id.
    std::string fingerprint = string_member(*body, "fingerprint_hash").value_or("");
    auto [it, inserted] = devices_.try_emplace(fingerprint, "");
    if (inserted) it->second = next_id("device");
    return ok({{"id", it->second}, {"status", "active"}});
}

Response Backend::desktop_sync(const RecordedRequest&, std::string_view) { return ok(desktop_sync_); }

Response Backend::list_sessions(const RecordedRequest&, std::string_view) { return ok(time_sessions_); }

Response Backend::start_session(const RecordedRequest& request, std::string_view) {
    auto body = object_body(request);
    if (!body) return error(400, "invalid JSON body");
    // A set offset wins over the client's "started_at"; otherwise the client's value is echoed, or
    // the current time when it has none.
    std::string started = start_offset_ ? rfc3339_at(std::chrono::system_clock::now() + *start_offset_)
                                        : string_member(*body, "started_at").value_or(now_rfc3339());
    return ok({{"id", next_id("session")}, {"startedAt", started}}, 201);
}

Response Backend::stop_session(const RecordedRequest& request, std::string_view api_path) {
    if (!object_body(request)) return error(400, "invalid JSON body");
    // Segment 1 of "/time-sessions/{id}/stop" is the session id, returned unchanged.
    return ok({{"id", segment(api_path, 1)}, {"stopped", true}});
}

Response Backend::sync_sessions(const RecordedRequest& request, std::string_view) {
    auto body = object_body(request);
    if (!body || !body->contains("sessions") || !(*body)["sessions"].is_array())
        return error(400, "sessions array is required");
    // Replies with how many sessions arrived, without looking inside them.
    return ok({{"synced", (*body)["sessions"].size()}});
}

Response Backend::activity_batch(const RecordedRequest& request, std::string_view) {
    if (!object_body(request)) return error(400, "invalid JSON body");
    return ok({{"accepted", true}});
}

Response Backend::idle_event(const RecordedRequest& request, std::string_view) {
    if (!object_body(request)) return error(400, "invalid JSON body");
    return ok({{"id", next_id("idle")}}, 201);
}

Response Backend::upload_screenshot(const RecordedRequest& request, std::string_view) {
    // Both a "metadata" part and a "file" part must be present, named exactly so; any other parts
    // are ignored.
    auto parts = parse_multipart(request);
    if (!parts) return error(400, "multipart/form-data body expected");
    auto has = [&](std::string_view name) {
        return std::any_of(parts->begin(), parts->end(), [&](const MultipartPart& p) { return p.name == name; });
    };
    if (!has("metadata") || !has("file")) return error(400, "metadata and file parts are required");
    return ok({{"stored", true}}, 201);
}

// ---------------------------------------------------------------- TLS material

template <class T, void (*Free)(T*)>
struct OpenSslDeleter {
    // Lets unique_ptr release OpenSSL objects with the free function made for each type.
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;

// The exception leaves the Impl constructor, so the WorkspaceServer itself fails to construct.
[[noreturn]] void tls_failure(const char* step) { throw std::runtime_error(std::string("test server TLS set-up: ") + step); }

void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject, since it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) tls_failure("extension");
}

void set_random_serial(X509* cert) {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) tls_failure("serial");
    long serial = 1;
    // Shifts in the eight random bytes; the mask clears the top two bits, so the value stays
    // non-negative in a 64-bit long. A zero result is replaced by 1.
    for (unsigned char b : bytes) serial = (serial << 8 | b) & 0x3fffffffffffffffL;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial == 0 ? 1 : serial);
}

// A certificate for 127.0.0.1 signed by its own key, valid from an hour ago for a day.
X509Ptr make_self_signed(EVP_PKEY* key) {
    X509Ptr cert(X509_new());
    if (!cert) tls_failure("X509_new");
    // The value 2 selects X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    set_random_serial(cert.get());
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
    add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), NID_ext_key_usage, "serverAuth");
    if (X509_sign(cert.get(), key, EVP_sha256()) == 0) tls_failure("X509_sign");
    return cert;
}

std::string to_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) tls_failure("PEM");
    char* data = nullptr;
    // The memory BIO's data is copied into the string before the BIO is freed at scope end.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Fills the context with a fresh key and certificate; returns the certificate as PEM.
std::string install_self_signed(asio::ssl::context& context) {
    // A new P-256 key on every construction, so each server has a certificate of its own.
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) tls_failure("key generation");
    X509Ptr cert = make_self_signed(key.get());
    if (SSL_CTX_use_certificate(context.native_handle(), cert.get()) != 1) tls_failure("use certificate");
    if (SSL_CTX_use_PrivateKey(context.native_handle(), key.get()) != 1) tls_failure("use key");
    return to_pem(cert.get());
}

// ---------------------------------------------------------------- HTTP framing

struct Head {
    // The fields of the request line and header fields, in the order received.
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// "Name: value" lines separated by CRLF, up to an empty line or the end.
std::optional<Fields> parse_fields(std::string_view text) {
    // Stops at the first empty line. A line with no colon, or with the colon first, fails the
    // whole parse; values are trimmed and names kept as sent.
    Fields fields;
    while (!text.empty()) {
        std::size_t eol = std::min(text.find("\r\n"), text.size());
        std::string_view field = text.substr(0, eol);
        if (field.empty()) break;
        std::size_t colon = field.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        fields.emplace_back(std::string(field.substr(0, colon)), std::string(trim(field.substr(colon + 1))));
        text.remove_prefix(std::min(eol + 2, text.size()));
    }
    return fields;
}

std::optional<Head> parse_head(std::string_view text) {
    Head head;
    std::size_t eol = std::min(text.find("\r\n"), text.size());
    std::string_view line = text.substr(0, eol);
    // The method runs up to the first space and the version starts after the last one, so "GET
    // /v1/x HTTP/1.1" splits into three parts; a line with a single space is refused.
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    head.method = std::string(line.substr(0, sp1));
    head.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    head.version = std::string(line.substr(sp2 + 1));
    // Only HTTP/1.x is accepted, and the target must not be empty.
    if (!head.version.starts_with("HTTP/1.") || head.target.empty()) return std::nullopt;
    auto fields = parse_fields(text.substr(std::min(eol + 2, text.size())));
    if (!fields) return std::nullopt;
    head.headers = std::move(*fields);
    return head;
}

// A part without a "name" disposition parameter fails the whole body; the filename and content
// type are optional.
std::optional<MultipartPart> parse_part(std::string_view head_text, std::string_view content) {
    auto fields = parse_fields(head_text);
    if (!fields) return std::nullopt;
    auto disposition = header_params(find_header(*fields, "Content-Disposition").value_or(""));
    auto name = disposition.find("name");
    if (name == disposition.end()) return std::nullopt;
    MultipartPart part;
    part.name = name->second;
    if (auto filename = disposition.find("filename"); filename != disposition.end()) part.filename = filename->second;
    part.content_type = find_header(*fields, "Content-Type");
    part.body = std::string(content);
    return part;
}

std::optional<std::size_t> content_length(const Head& head) {
    auto value = find_header(head.headers, "Content-Length");
    // A missing Content-Length means an empty body.
    if (!value) return 0;
    if (value->empty() || !std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Digits only and at most 12 of them, so stoull can never overflow; the size limit is checked
    // later, in framing_refusal.
    if (value->size() > 12) return std::nullopt;
    return static_cast<std::size_t>(std::stoull(*value));
}

bool wants_keep_alive(const Head& head) {
    auto connection = find_header(head.headers, "Connection");
    // HTTP/1.0 closes unless asked to keep alive; HTTP/1.1 keeps alive unless asked to close.
    if (head.version == "HTTP/1.0") return connection && iequals(*connection, "keep-alive");
    return !(connection && iequals(*connection, "close"));
}

bool expects_continue(const Head& head) {
    auto expect = find_header(head.headers, "Expect");
    return expect && iequals(*expect, "100-continue");
}

// Requests whose framing this server does not speak are answered and the
// connection closed; chunked bodies are among them, to keep framing simple.
std::optional<Response> framing_refusal(const std::optional<Head>& head, std::optional<std::size_t> length) {
    // The checks run in this order: head, chunked encoding, length shape, then size, so the first
    // problem found is the one reported.
    if (!head) return error(400, "malformed request head");
    if (find_header(head->headers, "Transfer-Encoding")) return error(501, "only Content-Length bodies are supported");
    if (!length) return error(400, "malformed Content-Length");
    if (*length > kMaxBodyBytes) return error(413, "body too large");
    return std::nullopt;
}

// What one read on a connection gave: a request, a refusal to send before
// closing, or neither when the peer went away.
struct Incoming {
    // Exactly one of request and refusal is set, or neither when the peer closed or a read failed.
    std::optional<RecordedRequest> request;
    std::optional<Response> refusal;
    bool keep_alive = false;

    static Incoming closed() { return {}; }
    static Incoming refused(Response r) { return {std::nullopt, std::move(r), false}; }
    static Incoming received(RecordedRequest r, bool keep_alive) { return {std::move(r), std::nullopt, keep_alive}; }
};

// Stamps both the wall-clock and the steady time when the request is complete.
RecordedRequest to_record(Head head, std::string body) {
    RecordedRequest r;
    r.method = std::move(head.method);
    r.target = std::move(head.target);
    r.headers = std::move(head.headers);
    r.body = std::move(body);
    r.received_at = std::chrono::system_clock::now();
    r.received_steady = std::chrono::steady_clock::now();
    return r;
}

}  // namespace

// ---------------------------------------------------------------- public records

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

// Everything after the first '?', or an empty string when the target has none.
std::string RecordedRequest::query() const {
    std::size_t q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string> RecordedRequest::bearer_token() const {
    auto value = header("Authorization");
    if (!value || !istarts_with(*value, "Bearer ")) return std::nullopt;
    // The scheme is matched case-insensitively; the 7 skips "Bearer " and the token is kept
    // exactly as sent.
    return value->substr(7);
}

// Names and values are percent-decoded and the first match wins. For "a=1&b=%20c", "b" gives " c";
// a bare "a" with no '=' gives an empty string.
std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
    std::string q = query();
    std::string_view rest = q;
    while (!rest.empty()) {
        std::size_t amp = std::min(rest.find('&'), rest.size());
        std::string_view member = rest.substr(0, amp);
        std::size_t eq = std::min(member.find('='), member.size());
        if (percent_decode(member.substr(0, eq)) == name)
            return percent_decode(eq < member.size() ? member.substr(eq + 1) : std::string_view());
        rest.remove_prefix(std::min(amp + 1, rest.size()));
    }
    return std::nullopt;
}

// Without exceptions, so a body that is not JSON gives a discarded value instead of throwing.
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

std::optional<std::vector<MultipartPart>> parse_multipart(const RecordedRequest& request) {
    auto type = request.header("Content-Type");
    if (!type || !istarts_with(*type, "multipart/form-data")) return std::nullopt;
    auto params = header_params(*type);
    auto boundary = params.find("boundary");
    if (boundary == params.end() || boundary->second.empty()) return std::nullopt;
    const std::string delimiter = "--" + boundary->second;
    const std::string_view body = request.body;

    std::vector<MultipartPart> parts;
    // Text before the first delimiter is skipped as preamble.
    std::size_t pos = body.find(delimiter);
    if (pos == std::string_view::npos) return std::nullopt;
    for (;;) {
        pos += delimiter.size();
        // "--" right after a delimiter closes the body; anything but CRLF there is a malformed
        // body.
        if (body.substr(pos, 2) == "--") return parts;
        if (body.substr(pos, 2) != "\r\n") return std::nullopt;
        pos += 2;
        std::size_t head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string_view::npos) return std::nullopt;
        std::size_t content_start = head_end + 4;
        // Content ends at the CRLF before the next delimiter, so that CRLF is not part of the
        // part's body.
        std::size_t next = body.find("\r\n" + delimiter, content_start);
        if (next == std::string_view::npos) return std::nullopt;
        auto part = parse_part(body.substr(pos, head_end - pos), body.substr(content_start, next - content_start));
        if (!part) return std::nullopt;
        parts.push_back(std::move(*part));
        // Stepping past the CRLF puts pos at the next delimiter, which the loop then skips; a body
        // with no closing delimiter fails at one of the finds.
        pos = next + 2;
    }
}

Endpoint Endpoint::exact(std::string method, std::string path) {
    return {std::move(method), std::move(path), Match::Exact};
}

Endpoint Endpoint::prefix(std::string method, std::string path) {
    return {std::move(method), std::move(path), Match::Prefix};
}

// An empty method matches any method. Prefix matching is plain text, so "/time-sessions" also
// matches "/time-sessions/start".
bool Endpoint::matches(std::string_view request_method, std::string_view api_path) const {
    if (!method.empty() && method != request_method) return false;
    if (match == Match::Exact) return api_path == path;
    return api_path.starts_with(path);
}

// With no count, a failure applies to every matching request until reset_failures().
Failure Failure::status(int code, std::optional<std::string> message) {
    Failure f;
    f.kind_ = Kind::Status;
    f.status_ = code;
    f.message_ = std::move(message);
    return f;
}

// plan_failure_locked answers this with 401 each time; the failure is removed by a successful
// refresh instead of by a count.
Failure Failure::unauthorized_until_refresh() {
    Failure f;
    f.kind_ = Kind::UnauthorizedUntilRefresh;
    f.status_ = 401;
    return f;
}

// A default Failure carrying only a wait.
Failure Failure::delay(std::chrono::milliseconds wait) { return Failure{}.after(wait); }

Failure Failure::truncated_body() {
    Failure f;
    f.kind_ = Kind::TruncatedBody;
    return f;
}

Failure Failure::endless_chunked_body(int status) {
    Failure f;
    f.kind_ = Kind::EndlessChunkedBody;
    f.status_ = status;
    return f;
}

Failure Failure::endless_sized_body(int status) {
    Failure f;
    f.kind_ = Kind::EndlessSizedBody;
    f.status_ = status;
    return f;
}

Failure Failure::drop_connection() {
    Failure f;
    f.kind_ = Kind::DropConnection;
    return f;
}

Failure Failure::raw_body(std::string body, int status, std::string content_type) {
    Failure f;
    f.kind_ = Kind::RawBody;
    f.status_ = status;
    f.body_ = std::move(body);
    f.content_type_ = std::move(content_type);
    return f;
}

Failure Failure::redirect(int status, std::string location) {
    Failure f;
    f.kind_ = Kind::Redirect;
    f.status_ = status;
    // The location is kept in the body field; plan_failure_locked moves it into the Location
    // header.
    f.body_ = std::move(location);
    return f;
}

Failure Failure::non_json() { return raw_body("<html>oops", 200, "text/html"); }

// Valid JSON text whose "data" object repeats a key, sent as a raw 200 answer.
Failure Failure::duplicate_key() {
    return raw_body(R"({"success":true,"data":{"id":"a","id":"b"},"error":null})");
}

// Returns a copy, so calls can be chained on the result of a factory.
Failure Failure::times(int n) const {
    Failure f = *this;
    f.remaining_ = n;
    return f;
}

Failure Failure::after(std::chrono::milliseconds wait) const {
    Failure f = *this;
    f.wait_ = wait;
    return f;
}

// ---------------------------------------------------------------- the server

struct WorkspaceServer::Impl {
    // Members are destroyed in reverse order: the io_context, with the coroutines and streams it
    // still owns, goes before tls, which those streams use.
    explicit Impl(Options options);
    ~Impl();

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve_plain(tcp::socket socket);
    asio::awaitable<void> serve_tls(tcp::socket socket);
    template <class Stream>
    asio::awaitable<void> serve(Stream& stream);
    template <class Stream>
    asio::awaitable<Incoming> read_request(Stream& stream, std::string& buffer);
    template <class Stream>
    asio::awaitable<bool> answer(Stream& stream, const Plan& plan, bool keep_alive);
    template <class Stream>
    asio::awaitable<void> stream_endless(Stream& stream, const Plan& plan);

    // The endless answers' count of body bytes sent, and of those streaming.
    struct Endless {
        // Atomic because tests read it from their own thread while connections add to it.
        std::atomic<std::uint64_t> sent{0};
        mutable std::mutex mutex;
        mutable std::condition_variable ended;
        // The number of endless answers in progress; guarded by mutex and announced through ended.
        int streaming = 0;
    };

    Backend backend;
    Endless endless;
    Options options;
    std::string certificate_pem;
    std::unique_ptr<asio::ssl::context> tls;  // outlives the streams the io_context owns
    asio::io_context io;
    tcp::acceptor acceptor{io};
    // Keeps io.run() from returning while no connection is open.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    // The port actually bound, which differs from options.port when that port was 0.
    std::uint16_t port = 0;
    std::thread thread;
};

// The TLS material is made before the socket opens, so a TLS failure throws before anything
// listens. The port is read back after listen, and the thread starts last, once every member it
// uses is ready.
WorkspaceServer::Impl::Impl(Options opts) : options(opts) {
    if (options.tls) {
        tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        certificate_pem = install_self_signed(*tls);
    }
    tcp::endpoint endpoint(asio::ip::make_address(options.address), options.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
}

// Stopping the loop abandons every connection where it waits, delays included;
// the io_context then destroys those coroutines with their sockets.
WorkspaceServer::Impl::~Impl() {
    // Stopping first makes run() return so the join cannot hang; the coroutines still waiting are
    // destroyed with io.
    io.stop();
    if (thread.joinable()) thread.join();
}

asio::awaitable<void> WorkspaceServer::Impl::accept_loop() {
    for (;;) {
        asio::error_code ec;
        // The error is captured instead of thrown, so one failed accept does not end the loop.
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        // Ends when the acceptor is shut down; any other accept error just waits for the next
        // connection.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) continue;
        if (tls)
            asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
        else
            asio::co_spawn(io, serve_plain(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> WorkspaceServer::Impl::serve_plain(tcp::socket socket) { co_await serve(socket); }

asio::awaitable<void> WorkspaceServer::Impl::serve_tls(tcp::socket socket) {
    // Wraps the socket with the shared server context; the handshake must succeed before any
    // request is read.
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    asio::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // a client that refuses the certificate ends here
    co_await serve(stream);
}

template <class Stream>
asio::awaitable<void> WorkspaceServer::Impl::serve(Stream& stream) {
    std::string buffer;
    for (;;) {
        // Every co_await stands alone in its statement: g++ 12 destroys
        // temporaries twice when a co_await sits in a condition.
        Incoming in = co_await read_request(stream, buffer);
        // A refused request gets its error answer and the connection always closes, since its
        // framing cannot be trusted.
        if (in.refusal) {
            Plan refusal{std::move(*in.refusal)};
            co_await answer(stream, refusal, false);
            break;
        }
        if (!in.request) break;
        Plan plan = backend.plan(std::move(*in.request));
        bool delivered = co_await answer(stream, plan, in.keep_alive);
        // Ends the connection after a drop, a truncation, an endless answer, a failed write, or a
        // request that asked to close.
        if (!delivered || !in.keep_alive) break;
    }
    // Errors are ignored because the peer may already be gone.
    asio::error_code ignored;
    stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream.lowest_layer().close(ignored);
}

template <class Stream>
asio::awaitable<Incoming> WorkspaceServer::Impl::read_request(Stream& stream, std::string& buffer) {
    asio::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    // head_size counts up to and including the blank line. A head that has not ended within
    // kMaxHeadBytes gives not_found, which becomes 431.
    std::size_t head_size = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer, kMaxHeadBytes),
                                                            "\r\n\r\n", token);
    if (ec == asio::error::not_found) co_return Incoming::refused(error(431, "request head too large"));
    if (ec) co_return Incoming::closed();
    auto head = parse_head(std::string_view(buffer).substr(0, head_size));
    // When the head did not parse, length stays empty and framing_refusal reports the head as the
    // cause.
    auto length = head ? content_length(*head) : std::nullopt;
    if (auto refusal = framing_refusal(head, length)) co_return Incoming::refused(std::move(*refusal));
    std::size_t have = buffer.size() - head_size;
    // Only the part of the body not yet in the buffer is read.
    if (have < *length) {
        // "100 Continue" is sent only when the body has not all arrived yet and the client asked
        // for it.
        if (expects_continue(*head)) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(stream, asio::buffer(kContinue), token);
            if (ec) co_return Incoming::closed();
        }
        co_await asio::async_read(stream, asio::dynamic_buffer(buffer), asio::transfer_exactly(*length - have), token);
        if (ec) co_return Incoming::closed();
    }
    // Only this request's head and body are erased; bytes after them stay in the buffer.
    std::string body = buffer.substr(head_size, *length);
    buffer.erase(0, head_size + *length);
    bool keep_alive = wants_keep_alive(*head);
    co_return Incoming::received(to_record(std::move(*head), std::move(body)), keep_alive);
}

template <class Stream>
asio::awaitable<bool> WorkspaceServer::Impl::answer(Stream& stream, const Plan& plan, bool keep_alive) {
    asio::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    if (plan.wait.count() > 0) {
        asio::steady_timer timer(io, plan.wait);
        co_await timer.async_wait(token);
        // The wait ends early only when the io_context stops, and then nothing is sent.
        if (ec) co_return false;
    }
    if (plan.drop) co_return false;
    if (plan.endless) {
        co_await stream_endless(stream, plan);
        co_return false;
    }
    const std::string& body = plan.response.body;
    // A 100-byte body that is cut short is announced as 100 bytes, but only 50 are sent, with
    // Connection: close.
    std::string out = serialize_head(plan.response, body.size(), keep_alive && !plan.truncate);
    out += plan.truncate ? body.substr(0, body.size() / 2) : body;
    co_await asio::async_write(stream, asio::buffer(out), token);
    co_return !ec && !plan.truncate;
}

// Writes until a write fails, which is how the server learns that the client
// hung up, or until the cap: a client that reads forever must not keep the
// server busy forever. At the cap the connection closes, the body cut short.
template <class Stream>
asio::awaitable<void> WorkspaceServer::Impl::stream_endless(Stream& stream, const Plan& plan) {
    // 512 MiB, sent as 8192 pieces of 64 KiB.
    constexpr std::uint64_t kCap = 512ull * 1024 * 1024;
    constexpr std::size_t kPiece = 64 * 1024;
    // Counts this answer in endless.streaming for as long as the coroutine lives, and notifies
    // waiters when it ends, however it leaves.
    struct Streaming {
        Endless& endless;
        explicit Streaming(Endless& e) : endless(e) {
            std::lock_guard lock(endless.mutex);
            ++endless.streaming;
        }
        ~Streaming() {
            {
                std::lock_guard lock(endless.mutex);
                --endless.streaming;
            }
            endless.ended.notify_all();
        }
    } streaming(endless);
    // In chunked mode each payload gets a hex size line and a trailing CRLF: a 65536-byte piece
    // becomes "10000\r\n", the piece, then "\r\n".
    const auto framed = [&](std::string payload) {
        if (!plan.chunked) return payload;
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
        return size + payload + "\r\n";
    };
    std::string head = "HTTP/1.1 " + std::to_string(plan.response.status) + " " +
                       std::string(reason_phrase(plan.response.status)) + "\r\nContent-Type: application/json\r\n";
    // The announced length is far beyond kCap, so a sized endless body always ends long before it
    // is complete.
    head += plan.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 1099511627776\r\n";
    head += "Connection: close\r\n\r\n";
    // The body opens a JSON string that is never closed, so a client that reads the whole answer
    // can never parse it.
    head += framed(R"({"success":true,"data":")");
    const std::string piece = framed(std::string(kPiece, 'x'));

    asio::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_write(stream, asio::buffer(head), token);
    // Stops at the first failed write, which is how a client hang-up shows, or when the cap is
    // reached.
    for (std::uint64_t sent = 0; !ec && sent < kCap; sent += kPiece) {
        co_await asio::async_write(stream, asio::buffer(piece), token);
        // Only pieces fully written are counted.
        if (!ec) endless.sent += kPiece;
    }
}

WorkspaceServer::WorkspaceServer() : WorkspaceServer(Options{}) {}

WorkspaceServer::WorkspaceServer(Options options) : impl_(std::make_unique<Impl>(options)) {}

WorkspaceServer::~WorkspaceServer() = default;

std::string WorkspaceServer::base_url() const {
    // Built from the configured address, not the bound one, together with the port actually bound.
    return std::string(impl_->tls ? "https" : "http") + "://" + impl_->options.address + ":" + std::to_string(impl_->port);
}

std::uint16_t WorkspaceServer::port() const { return impl_->port; }

// Empty when the server runs without TLS.
std::string WorkspaceServer::certificate_pem() const { return impl_->certificate_pem; }

void WorkspaceServer::add_account(std::string email, std::string password, nlohmann::json user,
                                  nlohmann::json workspace) {
    impl_->backend.add_account(std::move(email), Account{std::move(password), std::move(user), std::move(workspace)});
}

std::optional<TokenPair> WorkspaceServer::issue_tokens(std::string_view email) {
    return impl_->backend.issue_tokens(email);
}

void WorkspaceServer::revoke_access_tokens() { impl_->backend.revoke_access_tokens(); }

void WorkspaceServer::set_desktop_sync(nlohmann::json data) { impl_->backend.set_desktop_sync(std::move(data)); }

void WorkspaceServer::set_time_sessions(nlohmann::json data) { impl_->backend.set_time_sessions(std::move(data)); }

void WorkspaceServer::set_start_offset(std::optional<std::chrono::seconds> offset) {
    impl_->backend.set_start_offset(offset);
}

// The desktop sync answer used until set_desktop_sync replaces it: one project, one task in it,
// and an enabled screenshot policy.
nlohmann::json WorkspaceServer::default_desktop_sync() {
    return {
        {"projects", json::array({{{"id", "project-1"}, {"name", "Website"}}})},
        {"tasks", json::array({{{"id", "task-1"}, {"title", "Landing page"}, {"projectId", "project-1"}}})},
        {"screenshot_policy", {{"enabled", true}, {"interval_min", 300}, {"interval_max", 900}}},
    };
}

void WorkspaceServer::fail(Endpoint endpoint, Failure failure) {
    impl_->backend.fail(std::move(endpoint), std::move(failure));
}

void WorkspaceServer::reset_failures() { impl_->backend.reset_failures(); }

std::vector<RecordedRequest> WorkspaceServer::requests() const { return impl_->backend.requests(); }

std::vector<RecordedRequest> WorkspaceServer::requests_to(std::string_view api_path) const {
    return impl_->backend.requests_to(api_path);
}

void WorkspaceServer::clear_requests() { impl_->backend.clear_requests(); }

std::vector<RecordedRequest> WorkspaceServer::accepted() const { return impl_->backend.accepted(); }

bool WorkspaceServer::wait_for_requests(std::string_view api_path, std::size_t count,
                                        std::chrono::milliseconds timeout) const {
    return impl_->backend.wait_for(api_path, count, timeout);
}

// Counts whole pieces across every endless answer since the server started; it is never reset.
std::uint64_t WorkspaceServer::endless_bytes_sent() const { return impl_->endless.sent; }

bool WorkspaceServer::wait_for_endless_answers_to_end(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->endless.mutex);
    // Streaming answers end when their client hangs up or they reach the cap; this waits for the
    // count to fall to zero or for the timeout.
    return impl_->endless.ended.wait_for(lock, timeout, [&] { return impl_->endless.streaming == 0; });
}

void WorkspaceServer::on_request(std::function<void(const RecordedRequest&)> observer) {
    impl_->backend.on_request(std::move(observer));
}

}  // namespace testing_support
