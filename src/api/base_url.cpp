#include "api/base_url.hpp"

#include "config/identity.hpp"
#include "support/utf8.hpp"

#include <cstdlib>

namespace api {

std::string base_url_from_environment() {
    for (const char* name : {"PELVANE_API_URL", "QUORVEL_API_URL"}) {
        const char* value = std::getenv(name);
        if (value && support::is_valid_utf8(value)) return value;
    }
    return std::string(config::kDefaultApiUrl);
}

}  // namespace api
