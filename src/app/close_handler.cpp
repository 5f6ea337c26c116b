#include "app/close_handler.hpp"

#include "runtime/runtime.hpp"
#include "timer/timer.hpp"

#include <chrono>

namespace app {

void on_main_window_event(const framework::AppHandle& app, const std::shared_ptr<std::atomic<bool>>& exit_requested,
                          const framework::WindowEvent& event) {
    if (event.kind != framework::WindowEvent::Kind::CloseRequested) return;
    // One exchange, so two close requests arriving together start one stop.
    if (exit_requested->exchange(true)) return;  // the second close goes ahead
    event.prevent_close();
    app.runtime().spawn(quit_task(app));
}

asio::awaitable<void> quit_task(framework::AppHandle app) {
    // Whatever the stop has written by the deadline stays written; the rest
    // waits in the local store for the next run.
    (void)co_await runtime::with_timeout(timer::stop_running_session(app), std::chrono::seconds(5));
    app.exit(0);
}

}  // namespace app
