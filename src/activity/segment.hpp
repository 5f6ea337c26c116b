#pragma once
// The time spent in one application window: consecutive equal samples of the
// focused window folded together. Owned by the activity task alone.
#include "support/time.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace activity {

struct Segment {
    std::string app_name;
    std::optional<std::string> window_title;
    std::optional<std::string> app_bundle_id;
    // 5 seconds per tick that saw this window, never the time elapsed.
    std::uint64_t duration_secs = 0;
    support::time::Nanos started_at;
};

}  // namespace activity
