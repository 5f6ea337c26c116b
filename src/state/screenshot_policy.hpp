#pragma once
#include <cstdint>

namespace state {

// The workspace's screenshot rules; defaults hold until the server sends its own.
struct ScreenshotPolicy {
    std::uint64_t interval_min = 300;  // seconds
    std::uint64_t interval_max = 900;  // seconds
    bool enabled = true;
};

}  // namespace state
