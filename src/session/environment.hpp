#pragma once
// The desktop's environment variables, read anew at every call.
#include <optional>
#include <string>
#include <string_view>

namespace session {

// The variable's value; none when it is unset or not valid UTF-8.
std::optional<std::string> read_env(const char* name);

// As read_env, with an unset variable read as the empty text.
std::string read_env_or_empty(const char* name);

}  // namespace session
