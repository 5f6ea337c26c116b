#pragma once
// One encoded screenshot as it is uploaded, or kept for a later upload.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace state {

// The description sent with each screenshot; its JSON form keeps this order.
struct ScreenshotMetadata {
    std::string screenshot_id;
    std::string user_id;  // empty when no user profile is held
    std::optional<std::string> session_id;
    std::optional<std::string> project_id;
    std::optional<std::string> task_id;
    std::optional<std::string> device_id;
    std::uint32_t monitor_index = 0;
    std::uint32_t monitor_count = 1;
    std::string captured_at;
    std::optional<std::string> timezone;
    std::optional<std::string> active_app_name;
    std::optional<std::string> active_window_title;
    bool is_idle = false;
    std::uint64_t idle_duration_seconds = 0;
    std::optional<float> activity_percentage;
    std::string trigger_type = "random";
    std::uint32_t image_width = 0;
    std::uint32_t image_height = 0;
    std::uint64_t file_size_bytes = 0;
    std::string file_checksum;

    bool operator==(const ScreenshotMetadata&) const = default;
};

struct EncodedFrame {
    std::vector<std::uint8_t> webp;  // the complete WebP file
    ScreenshotMetadata metadata;
};

}  // namespace state
