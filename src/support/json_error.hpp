#pragma once
// The refusal of a JSON reader or writer, with where it was noticed.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace support::json {

// Line and column as error texts show them: lines count from 1, a column is
// the number of bytes of its line read so far. Line 0 means "not in a text".
struct Position {
    std::size_t line = 0;
    std::size_t column = 0;
};

class Error {
public:
    explicit Error(std::string description, Position where = {});

    // The fault alone, e.g. "missing field `id`".
    const std::string& description() const { return description_; }
    Position position() const { return where_; }
    // The fault and where it was noticed, e.g. "missing field `id` at line 1 column 27".
    std::string text() const;

private:
    std::string description_;
    Position where_;
};

namespace detail {

// nlohmann's exception text, less its "[json.exception...]" and position
// prefix and less the raw bytes of the offending token `last_token`.
std::string fault_of(const nlohmann::json::exception& ex, const std::string& last_token);

}  // namespace detail

}  // namespace support::json
