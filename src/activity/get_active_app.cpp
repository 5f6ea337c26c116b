#include "activity/get_active_app.hpp"

#include "activity/platform_linux/current.hpp"

namespace activity {

nlohmann::ordered_json cmd_get_active_app() {
    const auto window = platform_linux::current();
    if (!window) return nullptr;
    return to_json(*window);
}

}  // namespace activity
