#pragma once
#include "state/encoded_frame.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace screenshot {

using state::EncodedFrame;
using state::ScreenshotMetadata;

// The compact JSON object of the twenty keys, in their order; absent values
// are written as null, never left out.
std::string to_json_text(const ScreenshotMetadata& metadata);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// An offset from UTC as "+HH:MM", with ":SS" only when it has seconds.
std::string utc_offset_text(std::chrono::seconds offset);

// The local offset from UTC at `when`, as utc_offset_text writes it.
std::string local_utc_offset(std::chrono::system_clock::time_point when);

}  // namespace screenshot
