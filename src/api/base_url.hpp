#pragma once
#include <string>

namespace api {

// The workspace server's base URL, chosen once at start-up: PELVANE_API_URL,
// then QUORVEL_API_URL (each used exactly as set, even when empty, provided
// it is valid UTF-8), else the compiled-in default.
std::string base_url_from_environment();

}  // namespace api
