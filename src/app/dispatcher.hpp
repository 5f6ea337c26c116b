#pragma once
#include "framework/framework.hpp"

#include <optional>
#include <string_view>

namespace app {

enum class Command {
    Login,
    Logout,
    Session,
    RegisterDevice,
    StartTimer,
    StopTimer,
    GetCurrentTimer,
    SyncWorkspace,
    RecentSessions,
    OpenDashboard,
    GetActiveApp,
    SessionInfo,
    GetIdleSeconds,
    RequestRelogin,
    RequestRestart,
    OpenScreenSettings,
    CheckScreenPermission,
    RequestScreenPermission,
};

// Exact, case-sensitive match against the program's command names.
std::optional<Command> match_command(std::string_view name);

// The page's command router: answers main-thread commands at once, starts the
// others as tasks on the worker pool. False for a name it does not know.
bool invoke_handler(const framework::AppHandle& app, framework::InvocationPtr call);

}  // namespace app
