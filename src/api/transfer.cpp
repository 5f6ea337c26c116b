/*
 * Builds the easy handle for one request inside a caller-owned Transfer and later turns the
 * finished transfer into a response or an error. start_transfer checks the token and URL, records
 * the origin and sets the shared options; prepare then adds body headers, installs the header list
 * and picks the method. While curl runs, watch_header and take_body receive the Transfer as user
 * data and record refusals or stops in it. outcome reads those marks after the run, in a fixed
 * order of precedence.
 */
#include "api/transfer.hpp"

#include "api/origin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

namespace api {
namespace {

// Header values cannot carry control characters: a line break would end the
// header early and let the rest of the token pose as a header of its own.
bool holds_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Every byte below 0x20 is rejected, CR, LF and tab included, and so is DEL; bytes above
        // 0x7f pass.
        return byte < 0x20 || byte == 0x7f;
    });
}

// curl would guess "http://" for a URL without a scheme and send it; a base
// URL without scheme or host is a configuration fault that must reach no one.
std::optional<std::string> url_problem(const std::string& url) {
    UrlHandle parsed(curl_url());
    if (!parsed) return "cannot parse the URL: out of memory";
    if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return std::string("invalid URL: ") + curl_url_strerror(rc);
    char* host = nullptr;
    // Only whether a host can be read matters, so the text is freed at once; curl_free does
    // nothing with the null left on failure.
    const CURLUcode rc = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
    curl_free(host);
    if (rc != CURLUE_OK) return "invalid URL: it names no host";
    return std::nullopt;
}

// Taking less than curl hands over makes it end the transfer there, with
// CURLE_WRITE_ERROR: that is how reading stops.
std::size_t take_body(char* data, std::size_t size, std::size_t count, void* out) {
    auto& transfer = *static_cast<Transfer*>(out);
    const std::size_t bytes = size * count;
    // With status_only, the first body chunk ends the transfer, and ended_at_status lets outcome
    // accept the resulting write error as success.
    if (transfer.status_only) {
        transfer.ended_at_status = true;
        return 0;
    }
    // Subtracting from the limit instead of adding to size() cannot overflow, because this
    // function only appends when the chunk fits. With a limit of 10 and 8 bytes stored, a 3-byte
    // chunk is refused while a 2-byte one is kept.
    if (bytes > kMaxResponseBody - transfer.response_body.size()) {
        transfer.failure =
            fmt::format("the answer's body is larger than {} bytes; reading stopped there", kMaxResponseBody);
        return 0;
    }
    transfer.response_body.append(data, bytes);
    return bytes;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// curl hands over each answer's headers, those of a redirect included, before
// it follows one. A redirect that leaves the server's origin would carry the
// request's body (a password, a refresh token) to another server, or in the
// clear: the transfer ends there, before anything goes to it.
std::size_t watch_header(char* data, std::size_t size, std::size_t count, void* out) {
    auto& transfer = *static_cast<Transfer*>(out);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    // Each answer begins with a status line, so in_redirect is set anew for each hop: "HTTP/1.1
    // 302 Found" sets it, while "HTTP/2 200" clears it.
    if (line.starts_with("HTTP/")) {
        const auto space = line.find(' ');
        transfer.in_redirect = space != std::string_view::npos && line.size() > space + 1 && line[space + 1] == '3';
        return bytes;
    }
    // Only a Location header inside a 3xx answer is checked; every other line is passed on whole.
    if (!transfer.in_redirect || !starts_with_ignoring_case(line, "location:")) return bytes;
    // 9 is the length of "location:"; the rest loses leading blanks and its trailing blanks and
    // line ending.
    const std::string_view location = trimmed(line.substr(9));
    char* current = nullptr;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_EFFECTIVE_URL, &current);
    // A relative Location resolves against the URL curl reports as effective, and one that cannot
    // be resolved gives none and is refused below.
    const auto target = origin_of(location, current ? std::string_view(current) : std::string_view());
    if (target && *target == transfer.origin) return bytes;
    transfer.failure = target ? fmt::format("refused a redirect to {}: it leaves the server at {}", *target, transfer.origin)
                              : fmt::format("refused a redirect to an unreadable location: it leaves the server at {}",
                                            transfer.origin);
    // Returning 0 makes curl end the transfer with a write error, and the failure set above is
    // what outcome reports.
    return 0;
}

CURLcode set_common_options(Transfer& transfer, const std::string& url) {
    CURL* easy = transfer.easy.get();
    const long timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout).count();
    CURLcode rc = CURLE_OK;
    // Options are applied in order until one fails, so rc keeps the first error and every later
    // option is skipped.
    const auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_PRIVATE, static_cast<void*>(&transfer));
    // Signals cannot be used from a multi-threaded program.
    set(CURLOPT_NOSIGNAL, 1L);
    // Verbose output would show the Authorization header.
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_TIMEOUT_MS, timeout_ms);
    set(CURLOPT_ERRORBUFFER, static_cast<char*>(transfer.error_detail));
    set(CURLOPT_HEADERFUNCTION, &watch_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    set(CURLOPT_WRITEFUNCTION, &take_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    return rc;
}

support::Status<HttpError> add_body_headers(Transfer& transfer, const HttpRequest& request) {
    bool ok = true;
    if (request.body) {
        // The && chain skips the remaining appends after a failed one, so a single out-of-memory
        // error is returned.
        ok = ok && append_header(transfer.headers, "Content-Type: " + request.body->content_type);
        // curl would wait for "100 Continue" before sending a large body.
        ok = ok && append_header(transfer.headers, "Expect:");
    } else if (request.method == Method::Post) {
        // An empty POST must not claim to be a form.
        ok = ok && append_header(transfer.headers, "Content-Type:");
    }
    if (!ok) return support::err(HttpError{"cannot build the request headers: out of memory"});
    return support::ok();
}

CURLcode set_method(Transfer& transfer, const HttpRequest& request) {
    CURL* easy = transfer.easy.get();
    // Only a GET without a body uses HTTPGET. Every other request is sent as a POST, and a GET
    // that carries a body is renamed through CUSTOMREQUEST.
    if (request.method == Method::Get && !request.body) return curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // The body is copied into the Transfer because CURLOPT_POSTFIELDS keeps only the pointer, and
    // curl reads from request_body's buffer during the run.
    if (request.body) transfer.request_body = request.body->bytes;
    CURLcode rc = curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.request_body.size()));
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.request_body.data());
    if (rc == CURLE_OK && request.method == Method::Get) rc = curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
    return rc;
}

}  // namespace

std::string describe(CURLcode code, std::string_view detail) {
    std::string text = curl_easy_strerror(code);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.remove_suffix(1);
    if (!detail.empty() && detail != text) {
        text += ": ";
        text += detail;
    }
    return text;
}

support::Status<HttpError> start_transfer(Transfer& transfer, const std::string& url,
                                          const std::optional<std::string>& bearer_token) {
    // The token is checked before anything is built, so a token that fails this check never
    // reaches a header.
    if (bearer_token && holds_control_character(*bearer_token))
        return support::err(HttpError{"the bearer token holds a character that cannot stand in a header value"});
    if (auto problem = url_problem(url)) return support::err(HttpError{std::move(*problem)});
    // origin_of also refuses an empty host or an unreadable port, which url_problem lets through.
    auto origin = origin_of(url);
    if (!origin) return support::err(HttpError{"invalid URL: it names no host"});
    transfer.origin = std::move(*origin);
    transfer.easy.reset(curl_easy_init());
    if (!transfer.easy) return support::err(HttpError{"cannot create a transfer: out of memory"});
    if (bearer_token && !append_header(transfer.headers, "Authorization: Bearer " + *bearer_token))
        return support::err(HttpError{"cannot build the request headers: out of memory"});
    // error_detail starts zeroed, so if an option fails before the error buffer is installed, the
    // message is curl's text alone.
    if (CURLcode rc = set_common_options(transfer, url); rc != CURLE_OK)
        return support::err(HttpError{describe(rc, transfer.error_detail)});
    return support::ok();
}

support::Status<HttpError> prepare(Transfer& transfer, const HttpRequest& request) {
    // start_transfer has to run first because it creates the easy handle that the later steps
    // configure.
    if (auto started = start_transfer(transfer, request.url, request.bearer_token); !started) return started;
    if (auto headers = add_body_headers(transfer, request); !headers) return headers;
    // The list is installed only after add_body_headers, once every header has been appended.
    CURLcode rc = curl_easy_setopt(transfer.easy.get(), CURLOPT_HTTPHEADER, transfer.headers.get());
    if (rc == CURLE_OK) rc = set_method(transfer, request);
    if (rc != CURLE_OK) return support::err(HttpError{describe(rc, transfer.error_detail)});
    return support::ok();
}

support::Result<HttpResponse, HttpError> outcome(Transfer& transfer) {
    // The checks follow a set precedence: cancellation first, then our own refusal such as a
    // redirect or an oversized body, then curl's result, which a status_only stop excuses.
    if (transfer.cancelled) return support::err(HttpError{"the request was cancelled"});
    if (transfer.failure) return support::err(HttpError{std::move(*transfer.failure)});
    if (transfer.result != CURLE_OK && !transfer.ended_at_status)
        return support::err(HttpError{describe(transfer.result, transfer.error_detail)});
    long status = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // A status outside 100 to 999 is refused, including 0 when no answer arrived, so the cast to
    // uint16_t never truncates.
    if (status < 100 || status > 999) return support::err(HttpError{"the answer carries no valid status code"});
    return HttpResponse{static_cast<std::uint16_t>(status), std::move(transfer.response_body)};
}

}  // namespace api
