#include "api/curl_handles.hpp"

#include <cstdio>
#include <mutex>

#include "api/http.hpp"

namespace api {

bool append_header(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    (void)list.release();  // the old head is now part of `grown`
    list.reset(grown);
    return true;
}

void fail_init(const char* why) {
    // The caller may not report exceptions anywhere visible, so the reason
    // goes to stderr before the task is stopped.
    std::fprintf(stderr, "failed to initialise the HTTP client: %s\n", why);
    throw HttpInitError(std::string("failed to initialise the HTTP client: ") + why);
}

void init_curl_once() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) fail_init(curl_easy_strerror(result));
}

}  // namespace api
