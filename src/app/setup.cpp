#include "app/setup.hpp"

#include "activity/platform_linux/gnome_extension_setup.hpp"
#include "activity/polling_loop.hpp"
#include "app/close_handler.hpp"
#include "auth/token_refresh.hpp"
#include "idle/idle.hpp"
#include "runtime/runtime.hpp"
#include "screenshot/capture_loop.hpp"
#include "screenshot/retry_queue.hpp"
#include "state/app_state.hpp"
#include "sync/upload_loop.hpp"
#include "timer/keep_alive.hpp"
#include "timer/lost_sessions.hpp"
#include "tray/tray.hpp"

#include <atomic>
#include <memory>

namespace app {

support::Status<std::string> setup(const framework::AppHandle& app) {
    // The tray comes first: a menu that cannot be built aborts the start
    // before anything else is installed.
    if (auto tray = tray::install(app); !tray) return tray;
    const auto resource_dir = app.resource_dir();
    activity::platform_linux::setup_gnome_extension(resource_dir);
    auto exit_requested = std::make_shared<std::atomic<bool>>(false);
    if (auto window = app.get_window("main"); window && window->is_webview()) {
        window->on_window_event([app, exit_requested](const framework::WindowEvent& event) {
            on_main_window_event(app, exit_requested, event);
        });
    }
    // Sessions that an earlier run left running are closed before the upload
    // loop's first pass, so that it ships them. Only this instance gets here:
    // a second start has handed over and ended before the set-up step.
    timer::close_lost_sessions(*app.state<state::AppState>().store);
    // The background tasks, each with its own handle; nothing joins them.
    auto& pool = app.runtime();
    pool.spawn(sync_::run_upload_loop(app));
    pool.spawn(auth::run_token_refresh_loop(app));
    pool.spawn(activity::run_polling_loop(app));
    pool.spawn(idle::run_polling_loop(app));
    pool.spawn(screenshot::run_capture_loop(app));
    pool.spawn(screenshot::run_retry_loop(app));
    pool.spawn(timer::run_keep_alive_loop(app));
    return support::ok();
}

}  // namespace app
