#include "session/companion_extension.hpp"

#include "proc/system_command.hpp"
#include "session/session_bus.hpp"
#include "support/utf8.hpp"

namespace session {

bool bus_name_has_owner(std::string_view name) {
    const std::string owned(name);
    const auto reply = call_session_bus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameHasOwner", g_variant_new("(s)", owned.c_str()), G_VARIANT_TYPE("(b)"),
                                        kFocusedCallLimit);
    if (!reply) return false;
    gboolean has_owner = FALSE;
    g_variant_get(reply.get(), "(b)", &has_owner);
    return has_owner != FALSE;
}

std::optional<std::string> call_extension(std::string_view method, std::chrono::milliseconds limit) {
    // A gdbus run costs a few milliseconds of CPU; these two checks cost far
    // less and settle the common case of a desktop without the extension.
    if (!proc::find_program("gdbus")) return std::nullopt;
    if (!bus_name_has_owner(kExtensionBusName)) return std::nullopt;
    auto command = proc::system_command("gdbus");
    std::string qualified(kExtensionInterface);
    qualified += '.';
    qualified += method;
    command.args({"call", "--session", "--dest", kExtensionBusName, "--object-path", kExtensionObjectPath, "--method"})
        .arg(std::move(qualified))
        .time_limit(limit);
    auto run = command.output();
    if (!run || !run->success()) return std::nullopt;
    return std::move(run->stdout_bytes);
}

std::optional<std::string> extension_reply_string(std::string_view gdbus_stdout) {
    const auto text = support::utf8_lossy(gdbus_stdout);
    const auto first = text.find('\'');
    const auto last = text.rfind('\'');
    if (first == std::string::npos || last == first) return std::nullopt;
    return text.substr(first + 1, last - first - 1);
}

bool extension_active() { return call_extension("GetFocused", kFocusedCallLimit).has_value(); }

}  // namespace session
