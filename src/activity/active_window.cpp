#include "activity/active_window.hpp"

#include "support/utf8.hpp"

namespace activity {

std::string bounded_text(std::string_view text) {
    return std::string(support::first_code_points(text, kMaxTextCodePoints));
}

nlohmann::ordered_json to_json(const ActiveWindow& window) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["app_name"] = window.app_name;
    out["window_title"] = window.window_title ? nlohmann::ordered_json(*window.window_title) : nullptr;
    out["app_bundle_id"] = window.app_bundle_id ? nlohmann::ordered_json(*window.app_bundle_id) : nullptr;
    return out;
}

}  // namespace activity
