/*
 * Routes a page invocation by name to its command. match_command_impl maps the name to a Command;
 * invoke_handler then either answers at once, for the commands runs_on_main_thread lists, or
 * spawns a coroutine on the app's runtime for the rest. Both paths end in answer, which resolves
 * the invocation with the JSON reply or rejects it with the error text. Pool commands read
 * arguments through CommandArgs and call the auth, timer, sync and activity modules with the
 * shared AppState. An unknown name returns false and leaves the invocation unanswered.
 */
#include "app/dispatcher.hpp"

#include "app/command_args.hpp"
#include "activity/get_active_app.hpp"
#include "state/app_state.hpp"
#include "auth/account.hpp"
#include "auth/records.hpp"
#include "auth/registration.hpp"
#include "idle/platform_linux/idle_seconds.hpp"
#include "runtime/runtime.hpp"
#include "session/desktop_quit.hpp"
#include "session/session_info.hpp"
#include "sync/dashboard.hpp"
#include "sync/recent_sessions.hpp"
#include "sync/workspace.hpp"
#include "timer/timer.hpp"

#include <fmt/format.h>

namespace app {
namespace {

using Json = framework::Json;
using Reply = support::Result<Json, std::string>;

// Names grouped by length so a lookup compares against a handful of names at
// most and allocates nothing.
std::optional<Command> match_command_impl(std::string_view n) {
    using C = Command;
    // Switching on length first means a name is compared with at most four strings. "cmd_logout"
    // has 10 characters, so it is compared only with "cmd_logout".
    switch (n.size()) {
        case 9: if (n == "cmd_login") return C::Login; break;
        case 10: if (n == "cmd_logout") return C::Logout; break;
        case 11: if (n == "cmd_session") return C::Session; break;
        case 14: if (n == "cmd_stop_timer") return C::StopTimer; break;
        case 15: if (n == "cmd_start_timer") return C::StartTimer; break;
        case 16: if (n == "cmd_session_info") return C::SessionInfo; break;
        case 18:
            if (n == "cmd_sync_workspace") return C::SyncWorkspace;
            if (n == "cmd_open_dashboard") return C::OpenDashboard;
            if (n == "cmd_get_active_app") return C::GetActiveApp;
            break;
        case 19:
            if (n == "cmd_register_device") return C::RegisterDevice;
            if (n == "cmd_recent_sessions") return C::RecentSessions;
            if (n == "cmd_request_relogin") return C::RequestRelogin;
            if (n == "cmd_request_restart") return C::RequestRestart;
            break;
        case 20: if (n == "cmd_get_idle_seconds") return C::GetIdleSeconds; break;
        case 21: if (n == "cmd_get_current_timer") return C::GetCurrentTimer; break;
        case 24: if (n == "cmd_open_screen_settings") return C::OpenScreenSettings; break;
        case 27: if (n == "cmd_check_screen_permission") return C::CheckScreenPermission; break;
        case 29: if (n == "cmd_request_screen_permission") return C::RequestScreenPermission; break;
        default: break;
    }
    return std::nullopt;
}

// Commands listed here are answered synchronously inside invoke_handler; every other Command goes
// through the runtime.
bool runs_on_main_thread(Command c) {
    switch (c) {
        case Command::SessionInfo:
        case Command::GetIdleSeconds:
        case Command::RequestRelogin:
        case Command::RequestRestart:
        case Command::OpenScreenSettings:
        case Command::CheckScreenPermission:
        case Command::RequestScreenPermission: return true;
        default: return false;
    }
}

// The reply is consumed: its value or its error is moved into the invocation exactly once.
void answer(const framework::InvocationPtr& call, Reply reply) {
    if (reply.ok())
        call->resolve(std::move(reply).value());
    else
        call->reject(std::move(reply).error());
}

// Until a command's module lands, the page gets a plain refusal instead of a
// made-up answer.
Reply not_available(std::string_view name) { return support::err(fmt::format("Command {} is not available yet", name)); }

// Success becomes JSON null and failure becomes its error text, which is the shape the page gets
// for commands that return nothing.
Reply null_or_error(support::Status<std::string> status) {
    if (!status) return support::err(std::move(status).error());
    return Json(nullptr);
}

Reply run_main_command(Command c, std::string_view name) {
    switch (c) {
        case Command::SessionInfo: return session::to_json(session::cmd_session_info());
        case Command::RequestRelogin: return null_or_error(session::cmd_request_relogin());
        case Command::RequestRestart: return null_or_error(session::cmd_request_restart());
        // Screen capture needs no permission step on Linux.
        case Command::CheckScreenPermission:
        case Command::RequestScreenPermission: return Json(true);
        case Command::OpenScreenSettings: return Json(nullptr);
        case Command::GetIdleSeconds: return Json(idle::platform_linux::idle_seconds());
        default: return not_available(name);
    }
}

asio::awaitable<Reply> run_pool_body(Command c, const framework::AppHandle& app, const CommandArgs& args,
                                     std::string_view name) {
    auto& state = app.state<state::AppState>();
    switch (c) {
        case Command::Login: {
            // Arguments are checked in order, and the first bad one returns before any module
            // call. A Login without "email" is refused before "password" is read.
            auto email = args.required_text("email");
            if (!email) co_return support::err(std::move(email).error());
            auto password = args.required_text("password");
            if (!password) co_return support::err(std::move(password).error());
            auto signed_in = co_await auth::cmd_login(state, std::move(*email), std::move(*password));
            // A module's error type reaches the page only through its text().
            if (!signed_in) co_return support::err(signed_in.error().text());
            co_return auth::to_ordered_json(*signed_in);
        }
        case Command::Logout: co_await auth::cmd_logout(state); co_return Json(nullptr);
        case Command::Session: {
            const auto current = co_await auth::cmd_session(state);
            co_return auth::to_ordered_json(current);
        }
        case Command::RegisterDevice: {
            auto device_id = co_await auth::cmd_register_device(state);
            if (!device_id) co_return support::err(device_id.error().text());
            co_return Json(std::move(*device_id));
        }
        case Command::StartTimer: {
            // projectId and taskId may each be absent or null; only a value that is not a string
            // is refused.
            auto project_id = args.optional_text("projectId");
            if (!project_id) co_return support::err(std::move(project_id).error());
            auto task_id = args.optional_text("taskId");
            if (!task_id) co_return support::err(std::move(task_id).error());
            const auto started = co_await timer::cmd_start_timer(state, std::move(*project_id), std::move(*task_id));
            co_return timer::to_json(started);
        }
        case Command::StopTimer: {
            auto notes = args.optional_text("notes");
            if (!notes) co_return support::err(std::move(notes).error());
            const auto stopped = co_await timer::cmd_stop_timer(state, std::move(*notes));
            co_return timer::to_json(stopped);
        }
        case Command::GetCurrentTimer: {
            const auto current = co_await timer::cmd_get_current_timer(state);
            co_return timer::to_json(current);
        }
        case Command::SyncWorkspace: {
            auto workspace = co_await sync_::cmd_sync_workspace(state);
            if (!workspace) co_return support::err(workspace.error().text());
            co_return std::move(*workspace);
        }
        case Command::RecentSessions: {
            auto user_id = args.required_text("userId");
            if (!user_id) co_return support::err(std::move(user_id).error());
            auto from = args.required_text("from");
            if (!from) co_return support::err(std::move(from).error());
            auto to = args.required_text("to");
            if (!to) co_return support::err(std::move(to).error());
            auto sessions =
                co_await sync_::cmd_recent_sessions(state, std::move(*user_id), std::move(*from), std::move(*to));
            if (!sessions) co_return support::err(sessions.error().text());
            co_return std::move(*sessions);
        }
        case Command::OpenDashboard: {
            // This case needs the app handle as well as the state, and it returns without awaiting
            // anything.
            auto opened = sync_::cmd_open_dashboard(state, app);
            if (!opened) co_return support::err(std::move(opened).error());
            co_return Json(nullptr);
        }
        case Command::GetActiveApp: co_return activity::cmd_get_active_app();
        default: co_return not_available(name);
    }
}

asio::awaitable<void> run_pool_command(framework::AppHandle app, framework::InvocationPtr call, Command c) {
    // args refers to the objects that call->args() and call->command() return, and call stays in
    // this frame until answer runs.
    const CommandArgs args(call->command(), call->args());
    auto reply = co_await run_pool_body(c, app, args, call->command());
    answer(call, std::move(reply));
}

}  // namespace

std::optional<Command> match_command(std::string_view name) { return match_command_impl(name); }

bool invoke_handler(const framework::AppHandle& app, framework::InvocationPtr call) {
    const auto command = match_command_impl(call->command());
    if (!command) return false;
    if (runs_on_main_thread(*command)) {
        // The main-thread path answers before returning, and call is not moved.
        answer(call, run_main_command(*command, call->command()));
    } else {
        // The invocation is moved into the spawned coroutine, which answers it when the command
        // finishes.
        app.runtime().spawn(run_pool_command(app, std::move(call), *command));
    }
    // true only means the name was recognised, not that the invocation has been answered.
    return true;
}

}  // namespace app
