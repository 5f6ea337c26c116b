#pragma once
// Owning handles for libcurl's objects, and libcurl's one-time set-up.
#include <curl/curl.h>

#include <memory>
#include <string>

namespace api {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using MimeHandle = std::unique_ptr<curl_mime, MimeDeleter>;

// Appends one "Name: value" line; false when out of memory, the list unchanged.
bool append_header(HeaderList& list, const std::string& line);

// Runs curl_global_init once per process. Throws HttpInitError, after a line
// on stderr, when libcurl cannot be set up.
void init_curl_once();

// Throws HttpInitError, after the same line on stderr.
[[noreturn]] void fail_init(const char* why);

}  // namespace api
