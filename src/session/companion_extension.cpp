#include "session/companion_extension.hpp"

#include "proc/system_command.hpp"
#include "support/utf8.hpp"

#include <gio/gio.h>

#include <memory>

namespace session {
namespace {

struct UnrefObject {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct UnrefVariant {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};

}  // namespace

bool bus_name_has_owner(std::string_view name) {
    GError* error = nullptr;
    // The process-wide session connection that GIO shares; the agent's own
    // single-instance guard keeps it open, so this costs one round trip.
    std::unique_ptr<GDBusConnection, UnrefObject> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    const std::string owned(name);
    std::unique_ptr<GVariant, UnrefVariant> reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", owned.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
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
