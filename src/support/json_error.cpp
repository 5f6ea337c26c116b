/*
 * Builds the text of a JSON error: its description, with a line and column added when it has one,
 * and the fault alone cut out of an nlohmann exception message.
 */
#include "support/json_error.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace support::json {

Error::Error(std::string description, Position where) : description_(std::move(description)), where_(where) {}

std::string Error::text() const {
    if (where_.line == 0) return description_;
    return fmt::format("{} at line {} column {}", description_, where_.line, where_.column);
}

namespace detail {

// The raw bytes of the offending token need not be UTF-8; the position
// shows them instead.
std::string fault_of(const nlohmann::json::exception& ex, const std::string& last_token) {
    std::string_view what = ex.what();
    std::string fault;
    // For a syntax error, keep what follows the first " - " after those words; otherwise keep what
    // follows the first "] ".
    if (const auto syntax = what.find("syntax error"); syntax != std::string_view::npos) {
        const auto dash = what.find(" - ", syntax);
        fault = std::string(dash == std::string_view::npos ? what.substr(syntax) : what.substr(dash + 3));
    } else {
        const auto bracket = what.find("] ");
        fault = std::string(bracket == std::string_view::npos ? what : what.substr(bracket + 2));
    }
    // The echo of the token is removed if it appears.
    const std::string echo = "; last read: '" + last_token + "'";
    if (const auto at = fault.find(echo); at != std::string::npos) fault.erase(at, echo.size());
    return fault;
}

}  // namespace detail

}  // namespace support::json
