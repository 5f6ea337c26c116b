#pragma once
// Owns a bus name on the session bus of DBUS_SESSION_BUS_ADDRESS, on a
// connection of its own, for as long as it lives, as GNOME Shell owns
// org.gnome.Shell.
#include <gio/gio.h>

#include <cstdlib>
#include <string>

namespace testing_support {

class BusNameOwner {
public:
    explicit BusNameOwner(const std::string& name) {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        conn_ = g_dbus_connection_new_for_address_sync(
            address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!conn_) return;
        GVariant* reply = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", name.c_str(), 4u), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
    }
    ~BusNameOwner() {
        if (conn_) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
    }
    BusNameOwner(const BusNameOwner&) = delete;
    BusNameOwner& operator=(const BusNameOwner&) = delete;

private:
    GDBusConnection* conn_ = nullptr;
};

}  // namespace testing_support
