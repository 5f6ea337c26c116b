#include "screenshot/metadata.hpp"

#include "support/sha256.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <ctime>

namespace screenshot {
namespace {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string to_json_text(const ScreenshotMetadata& m) {
    nlohmann::ordered_json j;
    j["screenshot_id"] = m.screenshot_id;
    j["user_id"] = m.user_id;
    j["session_id"] = or_null(m.session_id);
    j["project_id"] = or_null(m.project_id);
    j["task_id"] = or_null(m.task_id);
    j["device_id"] = or_null(m.device_id);
    j["monitor_index"] = m.monitor_index;
    j["monitor_count"] = m.monitor_count;
    j["captured_at"] = m.captured_at;
    j["timezone"] = or_null(m.timezone);
    j["active_app_name"] = or_null(m.active_app_name);
    j["active_window_title"] = or_null(m.active_window_title);
    j["is_idle"] = m.is_idle;
    j["idle_duration_seconds"] = m.idle_duration_seconds;
    j["activity_percentage"] = or_null(m.activity_percentage);
    j["trigger_type"] = m.trigger_type;
    j["image_width"] = m.image_width;
    j["image_height"] = m.image_height;
    j["file_size_bytes"] = m.file_size_bytes;
    j["file_checksum"] = m.file_checksum;
    // Window titles are outside text: bytes that are not UTF-8 are replaced
    // rather than failing the whole screenshot.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    return support::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string utc_offset_text(std::chrono::seconds offset) {
    const long long total = offset.count();
    const char sign = total < 0 ? '-' : '+';
    const long long magnitude = total < 0 ? -total : total;
    const long long hours = magnitude / 3600, minutes = magnitude / 60 % 60, seconds = magnitude % 60;
    if (seconds != 0) return fmt::format("{}{:02}:{:02}:{:02}", sign, hours, minutes, seconds);
    return fmt::format("{}{:02}:{:02}", sign, hours, minutes);
}

std::string local_utc_offset(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    if (!localtime_r(&t, &local)) return utc_offset_text(std::chrono::seconds(0));
    return utc_offset_text(std::chrono::seconds(local.tm_gmtoff));
}

}  // namespace screenshot
