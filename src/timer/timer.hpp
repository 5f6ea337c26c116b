#pragma once
// Clocking in and out: the three page commands, the stop on exit and the
// task behind the tray's Quit item.
#include "state/app_state.hpp"
#include "framework/framework.hpp"
#include "timer/timer_state.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

namespace timer {

// The server's answer to a start.
struct StartedSession {
    std::string id;
    std::string started_at;  // as received: neither re-formatted nor validated
};

// Starts a session on the server, or locally when the server cannot be
// reached. A session that is still running is stopped first.
asio::awaitable<state::TimerState> cmd_start_timer(state::AppState& state, std::optional<std::string> project_id,
                                            std::optional<std::string> task_id);
asio::awaitable<state::TimerState> cmd_stop_timer(state::AppState& state, std::optional<std::string> notes);
asio::awaitable<state::TimerState> cmd_get_current_timer(state::AppState& state);

// The page's stop: stores the session, then sends its stop to the server.
asio::awaitable<void> stop_current_session(state::AppState& state, std::optional<std::string> notes);
// The stop on exit: the same without notes, silent when nothing runs.
asio::awaitable<void> stop_running_session(framework::AppHandle app);
// Stops a running session however long that takes, then ends the program.
asio::awaitable<void> tray_quit_task(framework::AppHandle app);

}  // namespace timer
