#pragma once
// RFC 3339 timestamps. The agent writes UTC with the offset spelt "+00:00"
// (never "Z") and the shortest of 0, 3, 6 or 9 fraction digits that keeps the
// value exact; it reads back any offset the server or an older file may use.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support::time {

using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current UTC time, nanosecond clock.
std::string now_rfc3339();

// `t` as UTC text; a system_clock::time_point converts implicitly.
std::string format_rfc3339(Nanos t);

// Accepts "Z"/"z" or a numeric offset, 'T', 't' or a space between date and
// time, and any number of fraction digits (beyond nine they are truncated).
// A leap second (":60") counts as the first second of the next minute.
// None for malformed text, out-of-range fields or a time the clock cannot hold.
std::optional<Nanos> parse_rfc3339(std::string_view text);

// Whole seconds from `from` to `to`, truncated toward zero (negative when
// `to` comes first); none when the span is longer than the clock can hold.
std::optional<std::int64_t> seconds_between(Nanos from, Nanos to);

}  // namespace support::time
