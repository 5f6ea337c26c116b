// Stand-ins for the two screenshot services of a Wayland desktop, on the
// session bus: the companion GNOME Shell extension's object and the XDG
// desktop portal's Screenshot interface. Chosen and steered by environment
// variables, which arguments NAME=VALUE may also set (a service the bus
// starts gets no environment of the test's); prints READY once its name is
// owned, with "started by the bus" when the bus started it, and one REQUEST
// line per call it received, on standard output or into the file FAKE_OUT.
//
//   FAKE_SERVICE=extension FAKE_REPLY=<path string> | FAKE_REPLY_ERROR=1
//   FAKE_SERVICE=portal    FAKE_RESPONSE=<code> FAKE_URI=<uri> | FAKE_NO_URI=1 | FAKE_VANISH=1
//                          | FAKE_HOLD=<n> (the first n requests get no Response)
//                          | FAKE_SILENT=1 (no call is ever answered; it stays when its name is taken)
//                          a request's Close is printed as "CLOSE path=[<request>] sender=[<name>]"
//   for the name:          FAKE_ALLOW_REPLACEMENT=1, FAKE_REPLACE=1
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

constexpr const char* kExtensionXml = R"(<node><interface name="com.pelvane.WindowTracker">
  <method name="GetFocused"><arg type="s" direction="out"/></method>
  <method name="CaptureScreenshot"><arg type="s" direction="out"/></method>
</interface></node>)";

constexpr const char* kPortalXml = R"(<node><interface name="org.freedesktop.portal.Screenshot">
  <method name="Screenshot"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="o" direction="out"/></method>
</interface></node>)";

GMainLoop* loop = nullptr;

void extension_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                    GDBusMethodInvocation* invocation, gpointer) {
    std::printf("REQUEST %s\n", method);
    std::fflush(stdout);
    if (std::string(method) == "GetFocused") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", R"({"app":"Fake","title":""})"));
        return;
    }
    if (*env("FAKE_REPLY_ERROR")) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.gnome.Shell.Error", "capture refused");
        return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", env("FAKE_REPLY")));
}

struct Pending {
    GDBusConnection* bus;
    std::string destination, handle;
};

gboolean send_response(gpointer data) {
    auto* p = static_cast<Pending*>(data);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    if (!*env("FAKE_NO_URI")) g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(env("FAKE_URI")));
    const guint32 code = static_cast<guint32>(std::atoi(env("FAKE_RESPONSE")));
    g_dbus_connection_emit_signal(p->bus, p->destination.c_str(), p->handle.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(ua{sv})", code, &results), nullptr);
    g_dbus_connection_flush_sync(p->bus, nullptr, nullptr);
    delete p;
    return G_SOURCE_REMOVE;
}

int held = 0;

void portal_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const gchar* parent = nullptr;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&s@a{sv})", &parent, &options);
    const gchar* token = "";
    gboolean modal = TRUE, interactive = TRUE;
    g_variant_lookup(options, "handle_token", "&s", &token);
    g_variant_lookup(options, "modal", "b", &modal);
    g_variant_lookup(options, "interactive", "b", &interactive);
    std::string name = sender + 1;
    for (char& c : name)
        if (c == '.') c = '_';
    const std::string handle = "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
    std::printf("REQUEST parent=[%s] token=[%s] modal=%d interactive=%d\n", parent, token, modal, interactive);
    std::fflush(stdout);
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    if (held < std::atoi(env("FAKE_HOLD"))) {
        ++held;
        return;
    }
    if (*env("FAKE_VANISH")) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        std::exit(0);
    }
    g_idle_add(&send_response, new Pending{bus, sender, handle});
}

// Sees every call before GDBus dispatches it, on GDBus's own thread: a
// request's Close goes to an object the stand-in never registered, and a
// silent portal drops each call before anything could answer it.
GDBusMessage* watch_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* interface = g_dbus_message_get_interface(message);
    if (interface && std::string(interface) == "org.freedesktop.portal.Request" &&
        std::string(g_dbus_message_get_member(message)) == "Close") {
        std::printf("CLOSE path=[%s] sender=[%s]\n", g_dbus_message_get_path(message), g_dbus_message_get_sender(message));
        std::fflush(stdout);
    } else if (interface && std::string(interface) == "org.freedesktop.portal.Screenshot" && *env("FAKE_SILENT")) {
        const gchar* token = "";
        GVariant* body = g_dbus_message_get_body(message);
        GVariant* options = body && g_variant_is_of_type(body, G_VARIANT_TYPE("(sa{sv})"))
                                ? g_variant_get_child_value(body, 1)
                                : nullptr;
        if (options) g_variant_lookup(options, "handle_token", "&s", &token);
        std::printf("REQUEST unanswered token=[%s]\n", token);
        if (options) g_variant_unref(options);
        std::fflush(stdout);
    } else {
        return message;
    }
    g_object_unref(message);
    return nullptr;
}

void on_acquired(GDBusConnection*, const gchar*, gpointer) {
    std::printf(*env("DBUS_STARTER_BUS_TYPE") ? "READY started by the bus\n" : "READY\n");
    std::fflush(stdout);
}

// A silent portal hangs on after it lost its name, as an old portal does
// once `xdg-desktop-portal --replace` took the name from it.
void on_lost(GDBusConnection*, const gchar*, gpointer) {
    if (!*env("FAKE_SILENT")) g_main_loop_quit(loop);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string setting = argv[i];
        const auto eq = setting.find('=');
        if (eq != std::string::npos) setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
    }
    if (*env("FAKE_OUT") && !std::freopen(env("FAKE_OUT"), "w", stdout)) return 1;
    const bool portal = std::string(env("FAKE_SERVICE")) == "portal";
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return 1;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(portal ? kPortalXml : kExtensionXml, &error);
    static const GDBusInterfaceVTable portal_table = {&portal_call, nullptr, nullptr, {}};
    static const GDBusInterfaceVTable extension_table = {&extension_call, nullptr, nullptr, {}};
    if (!g_dbus_connection_register_object(bus, portal ? "/org/freedesktop/portal/desktop" : "/com/pelvane/WindowTracker",
                                           node->interfaces[0], portal ? &portal_table : &extension_table, nullptr,
                                           nullptr, &error))
        return 1;
    if (portal) g_dbus_connection_add_filter(bus, &watch_calls, nullptr, nullptr);
    loop = g_main_loop_new(nullptr, FALSE);
    int flags = G_BUS_NAME_OWNER_FLAGS_NONE;
    if (*env("FAKE_ALLOW_REPLACEMENT")) flags |= G_BUS_NAME_OWNER_FLAGS_ALLOW_REPLACEMENT;
    if (*env("FAKE_REPLACE")) flags |= G_BUS_NAME_OWNER_FLAGS_REPLACE;
    g_bus_own_name_on_connection(bus, portal ? "org.freedesktop.portal.Desktop" : "org.gnome.Shell",
                                 static_cast<GBusNameOwnerFlags>(flags), &on_acquired, &on_lost, nullptr, nullptr);
    g_main_loop_run(loop);
    return 0;
}
