/*
 * Parses a URL, optionally relative to a base, with curl's URL API into a lower-cased scheme and
 * host plus a port that falls back to the scheme's default. It then either joins these into an
 * origin string or checks for plain http to a host that is not loopback. Both public functions go
 * through parts_of, so a URL that curl cannot parse, or that has no host or port, gives none or
 * false.
 */
#include "api/origin.hpp"

#include "api/curl_handles.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace api {
namespace {

struct Parts {
    std::string scheme;
    std::string host;
    std::string port;
};

// Returns none when curl cannot supply the part; on success the curl-allocated text is copied into
// a std::string and then freed with curl_free.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::optional<Parts> parts_of(std::string_view url, std::string_view base) {
    UrlHandle handle(curl_url());
    if (!handle) return std::nullopt;
    // Without CURLU_NON_SUPPORT_SCHEME curl knows the scheme's default port.
    if (!base.empty() && curl_url_set(handle.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    auto host = part(handle.get(), CURLUPART_HOST);
    auto port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || host->empty() || !port) return std::nullopt;
    return Parts{lower(std::move(*scheme)), lower(std::move(*host)), std::move(*port)};
}

bool is_loopback(std::string host) {
    if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
    // A bracketed IPv6 host is checked without its brackets, so "[::1]" is compared as "::1" with
    // the loopback address.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr v6{};
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 &&
               std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

std::optional<std::string> origin_of(std::string_view url, std::string_view base) {
    auto parts = parts_of(url, base);
    if (!parts) return std::nullopt;
    return parts->scheme + "://" + parts->host + ":" + parts->port;
}

bool is_unencrypted_remote(std::string_view url) {
    auto parts = parts_of(url, {});
    return parts && parts->scheme == "http" && !is_loopback(parts->host);
}

}  // namespace api
