/*
 * Switches a WebKit view's hardware acceleration policy between never and always, and probes a
 * directory for a DRM render node.
 */
#include "framework/page_drawing.hpp"

#include <system_error>

namespace framework {

bool has_render_node(const std::filesystem::path& dri_dir) {
    // A missing or unreadable directory sets error and leaves the loop empty, so the answer is
    // false rather than an exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dri_dir, error)) {
        if (entry.path().filename().string().starts_with("renderD")) return true;
    }
    return false;
}

void draw_page_uncomposited(WebKitWebView* view) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

void composite_page(WebKitWebView* view) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
}

}  // namespace framework
