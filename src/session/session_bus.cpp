#include "session/session_bus.hpp"

namespace session {
namespace {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

}  // namespace

VariantPtr call_session_bus(const char* destination, const char* path, const char* interface, const char* method,
                            GVariant* args, const GVariantType* reply_type, std::chrono::milliseconds timeout) {
    VariantPtr owned_args(args ? g_variant_ref_sink(args) : nullptr);
    GError* error = nullptr;
    // The process-wide connection that GIO shares; while the agent's own
    // single-instance guard keeps it open, a call costs one round trip.
    std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        g_clear_error(&error);
        return nullptr;
    }
    VariantPtr reply(g_dbus_connection_call_sync(bus.get(), destination, path, interface, method, owned_args.get(),
                                                 reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                 static_cast<int>(timeout.count()), nullptr, &error));
    g_clear_error(&error);
    return reply;
}

}  // namespace session
