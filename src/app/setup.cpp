#include "app/setup.hpp"

#include <atomic>
#include <memory>

namespace app {

support::Status<std::string> setup(const framework::AppHandle& app) {
    // The tray comes first: a menu that cannot be built aborts the start
    // before anything else is installed.
    [[maybe_unused]] const auto resource_dir = app.resource_dir();
    [[maybe_unused]] auto exit_requested = std::make_shared<std::atomic<bool>>(false);
    // The close handler and the background tasks plug in here, in that order.
    return support::ok();
}

}  // namespace app
