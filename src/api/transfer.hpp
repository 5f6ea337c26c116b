#pragma once
// One HTTP transfer as libcurl runs it: the easy handle with everything it
// reads from or writes to, its set-up from a request, and its outcome.
//
// A request outside the JSON rules (a multipart upload) starts a transfer
// with start_transfer, adds its own body and headers, hands it to
// HttpClient::perform, and gets its answer from there.
#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/curl_handles.hpp"
#include "api/http.hpp"
#include "support/result.hpp"

namespace api {

// A suspended coroutine waiting for its transfer, with the handler type erased.
class Completion {
public:
    virtual ~Completion() = default;
    // Posts the continuation to the coroutine's own executor, never inline:
    // the engine's strand must not run the caller's code.
    virtual void resume() = 0;
};

// It lives in the sending coroutine's frame, so its address is stable while
// curl points into it.
struct Transfer {
    HeaderList headers;
    std::string request_body;
    MimeHandle mime;  // a multipart body, when there is one
    // An answer judged by its status alone: its body is not read, and the
    // transfer ends where the body begins, however long it would run.
    bool status_only = false;
    bool ended_at_status = false;
    std::string response_body;  // at most kMaxResponseBody bytes
    // The request's scheme, host and port: the only place a redirect may lead.
    std::string origin;
    bool in_redirect = false;  // the answer being read is a 3xx
    char error_detail[CURL_ERROR_SIZE] = {};
    EasyHandle easy;  // after what it points into, so it goes first
    CURLcode result = CURLE_OK;
    std::optional<std::string> failure;  // ours, not curl's: the transfer never ran, or reading was stopped
    bool cancelled = false;
    std::uint64_t id = 0;
    std::unique_ptr<Completion> completion;
};

// Checks the URL and the bearer token, creates the easy handle, adds the
// Authorization header and sets everything but the method, the body and the
// header list: the caller adds its headers, then sets CURLOPT_HTTPHEADER to
// transfer.headers.
support::Status<HttpError> start_transfer(Transfer& transfer, const std::string& url,
                                          const std::optional<std::string>& bearer_token);

// The whole set-up for a request with an optional body in one piece.
support::Status<HttpError> prepare(Transfer& transfer, const HttpRequest& request);

// What a finished (or cancelled) transfer yields.
support::Result<HttpResponse, HttpError> outcome(Transfer& transfer);

// curl's text for `code`, with the error buffer's detail when it adds any.
std::string describe(CURLcode code, std::string_view detail);

}  // namespace api
