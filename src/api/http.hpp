#pragma once
// HTTP requests on libcurl's multi interface, driven by asio.
//
// A request in flight is a set of socket waits and one timer in the reactor,
// never a blocked thread: the calling coroutine is suspended until curl
// reports the transfer done, so the worker pool keeps running other tasks.
//
// Each HttpClient owns one multi handle (api/multi_engine.hpp), and with it
// the only connection cache its requests use: connections are reused between
// the requests of one client and never shared with another. The easy handles
// and their set-up are in api/transfer.hpp.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/result.hpp"

namespace api {

enum class Method { Get, Post };

// Counted from the start of a request to the last byte of its answer's body.
inline constexpr std::chrono::seconds kRequestTimeout{30};

// The most of an answer's body that is read: far beyond any answer the server
// gives, so that a broken proxy's endless body cannot fill the memory.
inline constexpr std::size_t kMaxResponseBody = 64 * 1024 * 1024;

struct HttpBody {
    std::string content_type;
    std::string bytes;
};

struct HttpRequest {
    Method method = Method::Get;
    std::string url;
    // Sent as "Authorization: Bearer {}"; refused before sending when it
    // holds a control character, which could split the header.
    std::optional<std::string> bearer_token;
    std::optional<HttpBody> body;
};

struct HttpResponse {
    std::uint16_t status = 0;
    std::string body;  // the whole body, whatever the status; empty when only the status was wanted
};

// Anything that kept a request from being sent or its answer from being read
// to its end. The description never holds the bearer token.
struct HttpError {
    std::string description;
};

// Thrown when libcurl cannot provide a multi handle: there is no way to talk
// to the server at all, so the calling task stops.
class HttpInitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Transfer;
namespace detail {
class MultiEngine;
}

class HttpClient {
public:
    // Throws HttpInitError, after a line on stderr, when libcurl cannot be set up.
    HttpClient();
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // One request, answered by its status and whole body; a body beyond
    // kMaxResponseBody fails it. Several may be in flight at once. Cancelling
    // the awaiting coroutine aborts the transfer.
    asio::awaitable<support::Result<HttpResponse, HttpError>> send(HttpRequest request);

    // Runs a transfer the caller has set up (see api/transfer.hpp) on this
    // client's connections, and reads its answer. Cancelling the awaiting
    // coroutine aborts the transfer.
    asio::awaitable<support::Result<HttpResponse, HttpError>> perform(Transfer& transfer);

private:
    std::shared_ptr<detail::MultiEngine> engine_;
};

}  // namespace api
