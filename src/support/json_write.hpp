#pragma once
// Compact JSON text from nlohmann values.
#include "support/json_error.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace support::json {

// Compact text: no blanks, no line ends; only the quotation mark, the reverse
// solidus and control characters are escaped. Refused: text that is not UTF-8.
Result<std::string, Error> to_compact(const nlohmann::ordered_json& value);
Result<std::string, Error> to_compact(const nlohmann::json& value);

// A field that is none, written as null instead of being left out.
template <class J = nlohmann::ordered_json, class T>
J or_null(const std::optional<T>& field) {
    return field ? J(*field) : J(nullptr);
}

}  // namespace support::json
