#pragma once
#include "support/result.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace screenshot {

// One captured screen image: 8-bit RGBA, rows top to bottom, no padding, so
// exactly width * height * 4 bytes.
struct CapturedFrame {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t monitor_index = 0;  // position in the grabber's list; 0 for a whole screen
    std::uint32_t monitor_count = 1;  // monitors listed, failed ones included
};

// An ordered, non-empty list of frames, or the text the capture loop logs.
using CaptureResult = support::Result<std::vector<CapturedFrame>, std::string>;

}  // namespace screenshot
