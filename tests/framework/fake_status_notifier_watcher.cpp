// Stands in for a desktop's tray host on the test session bus: owns the
// watcher's well-known name, says a host is present, accepts every item, and
// prints one line per registration so a test can find the item:
//   READY                      once the name is ours
//   ITEM <bus name> <path>     for each item registered
// Ends on SIGTERM or SIGINT; exits 2 when the name is taken.
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Serves as both the bus name owned and the interface name on every emitted signal.
constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";
// Where items that register with a bus name alone are taken to live.
constexpr const char* kDefaultItemPath = "/StatusNotifierItem";

// Only the interface's shape: on_method answers the methods and on_get_property the properties, so
// RegisterStatusNotifierHost is accepted and ignored.
constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='org.kde.StatusNotifierWatcher'>"
    "    <method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    "    <method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
    "    <property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "    <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "    <property name='ProtocolVersion' type='i' access='read'/>"
    "    <signal name='StatusNotifierItemRegistered'><arg name='service' type='s'/></signal>"
    "    <signal name='StatusNotifierItemUnregistered'><arg name='service' type='s'/></signal>"
    "    <signal name='StatusNotifierHostRegistered'/>"
    "  </interface>"
    "</node>";

// Passed as user data to every callback: the loop lets the signal sources stop the program, and
// items answers the property.
struct Watcher {
    GMainLoop* loop = nullptr;
    // Each entry is bus name and path joined without a separator, as ":1.7" followed by
    // "/StatusNotifierItem"; repeated registrations are all kept.
    std::vector<std::string> items;
};

// Flushed at once, as the test reads these lines while the program runs.
void print_line(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

// Items name either their object path (the bus name is then the caller's)
// or a bus name whose item sits at the protocol's default path.
std::pair<std::string, std::string> item_of(const char* sender, const std::string& service) {
    // Example: sender ":1.7" with service "/tray" gives {":1.7", "/tray"}; a null sender gives an
    // empty bus name.
    if (!service.empty() && service.front() == '/') return {sender ? sender : "", service};
    return {service, kDefaultItemPath};
}

void register_item(Watcher& watcher, GDBusConnection* bus, const char* sender, GVariant* parameters,
                   GDBusMethodInvocation* invocation) {
    const gchar* service = nullptr;
    // "&s" borrows the string from parameters, so it is used only within this call.
    g_variant_get(parameters, "(&s)", &service);
    auto [name, path] = item_of(sender, service);
    watcher.items.push_back(name + path);
    print_line("ITEM " + name + " " + path);
    // The signal carries the same joined string that the property lists.
    g_dbus_connection_emit_signal(bus, nullptr, kPath, kName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (name + path).c_str()), nullptr);
    // No reply values, as the method declares no out arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& watcher = *static_cast<Watcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        register_item(watcher, bus, sender, parameters, invocation);
    } else {
        // Every other method, RegisterStatusNotifierHost included, gets an empty success reply and
        // changes nothing.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer data) {
    auto& watcher = *static_cast<Watcher*>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        for (const auto& item : watcher.items) g_variant_builder_add(&items, "s", item.c_str());
        return g_variant_builder_end(&items);
    }
    // GDBus sends this error back to the caller as the reply.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

// No set handler: the XML declares every property read-only.
const GDBusInterfaceVTable kVTable = {&on_method, &on_get_property, nullptr, {}};

void on_bus_acquired(GDBusConnection* bus, const gchar*, gpointer data) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // The interface info is the node's only interface; the registration holds its own reference to
    // it, so the node can be released next.
    g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &kVTable, data, nullptr, nullptr);
    g_dbus_node_info_unref(node);
}

void on_name_acquired(GDBusConnection* bus, const gchar*, gpointer) {
    // Sent once the name is ours and before READY, so the test sees READY only after the signal is
    // out.
    g_dbus_connection_emit_signal(bus, nullptr, kPath, kName, "StatusNotifierHostRegistered", nullptr, nullptr);
    print_line("READY");
}

void on_name_lost(GDBusConnection*, const gchar*, gpointer) {
    print_line("NAME TAKEN");
    std::fflush(nullptr);
    // With DO_NOT_QUEUE a taken name ends up here; _exit skips the loop and its cleanup.
    _exit(2);
}

gboolean quit(gpointer data) {
    // Runs from the main loop rather than in signal context, since g_unix_signal_add dispatches
    // there.
    g_main_loop_quit(static_cast<Watcher*>(data)->loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
    Watcher watcher;
    watcher.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, &quit, &watcher);
    g_unix_signal_add(SIGINT, &quit, &watcher);
    // Ownership completes asynchronously; the callbacks arrive only once the loop runs.
    guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, kName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, &on_bus_acquired,
                                 &on_name_acquired, &on_name_lost, &watcher, nullptr);
    g_main_loop_run(watcher.loop);
    g_bus_unown_name(owner);
    g_main_loop_unref(watcher.loop);
    return 0;
}
