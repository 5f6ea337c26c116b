// A bus peer that takes a name on the session bus and never answers a call
// made to it, as a hung GNOME Shell would hold org.gnome.Shell.
//   silent_bus_peer NAME
// Once it owns NAME it writes "ready" to its standard output and waits to be
// killed.
#include <gio/gio.h>

#include <unistd.h>

#include <cstdio>

namespace {

// Runs on GDBus's own thread for every message that comes in: calls are
// dropped here, before anything could answer them.
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 3;
    }
    g_dbus_connection_add_filter(bus, drop_calls, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", argv[1], 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 result = 0;
    if (reply) g_variant_get(reply, "(u)", &result);
    if (result != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */) return 4;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}
