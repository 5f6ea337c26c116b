#include "idle/platform_linux/gnome_idle.hpp"

#include "session/session_bus.hpp"

#include <chrono>

namespace idle::platform_linux {
namespace {

// Mutter answers at once; whatever else may own the name must not hold the
// idle poller, or the main thread for the idle command, for long.
constexpr std::chrono::seconds kCallTimeout{1};

}  // namespace

std::optional<std::uint64_t> gnome_idle_seconds() {
    const auto reply = session::call_session_bus("org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                                                 "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr,
                                                 G_VARIANT_TYPE("(t)"), kCallTimeout);
    if (!reply) return std::nullopt;
    guint64 idle_ms = 0;
    g_variant_get(reply.get(), "(t)", &idle_ms);
    return idle_ms / 1000;
}

}  // namespace idle::platform_linux
