#pragma once
// Owning handles and the body sink for the plain libcurl baselines.
#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace bench_curl {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// CURLOPT_WRITEFUNCTION that keeps the body in memory as ApiClient keeps it;
// CURLOPT_WRITEDATA is the std::string.
inline std::size_t keep(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

}  // namespace bench_curl
