/*
 * Reads string arguments from a command's JSON object and words each error as the page expects:
 * "invalid args `key` for command `name`: reason". The reason names the offending value's JSON
 * kind, in the manner of a typed JSON reader. A non-object argument value is treated like an
 * object without the key.
 */
#include "app/command_args.hpp"

#include <fmt/format.h>

namespace app {
namespace {

// The page sees the offending value's kind, as a JSON reader would report it.
std::string unexpected(const nlohmann::ordered_json& v) {
    // Signed and unsigned integers share one message, so 5 gives "invalid type: integer `5`,
    // expected a string".
    switch (v.type()) {
        case nlohmann::ordered_json::value_t::null: return "invalid type: null, expected a string";
        case nlohmann::ordered_json::value_t::boolean:
            return fmt::format("invalid type: boolean `{}`, expected a string", v.get<bool>());
        case nlohmann::ordered_json::value_t::number_integer:
        case nlohmann::ordered_json::value_t::number_unsigned:
            return fmt::format("invalid type: integer `{}`, expected a string", v.dump());
        case nlohmann::ordered_json::value_t::number_float:
            return fmt::format("invalid type: floating point `{}`, expected a string", v.dump());
        case nlohmann::ordered_json::value_t::array: return "invalid type: sequence, expected a string";
        case nlohmann::ordered_json::value_t::object: return "invalid type: map, expected a string";
        default: return "invalid type, expected a string";
    }
}

}  // namespace

std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

support::Result<std::optional<std::string>, std::string> CommandArgs::optional_text(std::string_view key) const {
    // A missing key, a null value and a non-object args value all give an empty optional instead
    // of an error.
    if (!args_.is_object()) return std::optional<std::string>{};
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return support::err(invalid(key, unexpected(*it)));
    return std::optional<std::string>(it->get<std::string>());
}

support::Result<std::string, std::string> CommandArgs::required_text(std::string_view key) const {
    auto it = args_.is_object() ? args_.find(key) : args_.end();
    // A missing key and a non-object args value both report the key as missing, with the command
    // and key repeated inside the wrapper. A key that is present but null fails the string check
    // below as "invalid type: null".
    if (!args_.is_object() || it == args_.end())
        return support::err(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
    if (!it->is_string()) return support::err(invalid(key, unexpected(*it)));
    return it->get<std::string>();
}

}  // namespace app
