#pragma once
// Closing the window ends the program after a bounded attempt to stop a
// running session; a second close ends it at once.
#include "framework/framework.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>

namespace app {

// Attached to the window `main` by the set-up step.
void on_main_window_event(const framework::AppHandle& app, const std::shared_ptr<std::atomic<bool>>& exit_requested,
                          const framework::WindowEvent& event);

// Stops a running session within 5 seconds, then ends the program with 0.
asio::awaitable<void> quit_task(framework::AppHandle app);

}  // namespace app
