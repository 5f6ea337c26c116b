#include "session/environment.hpp"

#include "support/utf8.hpp"

#include <cstdlib>

namespace session {

std::optional<std::string> read_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !support::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::string read_env_or_empty(const char* name) { return read_env(name).value_or(std::string()); }

}  // namespace session
