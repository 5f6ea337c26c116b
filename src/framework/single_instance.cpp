/*
 * Keeps one running instance per identifier on the session bus. start builds a guard thread with
 * its own main context and private bus connection; that thread registers the callback object, then
 * requests a bus name derived from the identifier. If it gets the name it reports Owner through a
 * promise and runs its loop to serve later starts; otherwise it calls the owner's method with this
 * start's arguments and working directory, reports HandedOver, and ends. start blocks until the
 * thread reports, and only an owner's thread is kept inside a guard; destroying that guard quits
 * the loop and joins.
 */
#include "framework/single_instance.hpp"

#include "framework/gobject.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <future>
#include <optional>
#include <thread>

namespace framework::detail {
namespace {

// RequestName flags and answers of the message bus.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

// Bounds how long a later start waits for the running instance to answer.
constexpr int kHandOverTimeoutMs = 5000;

constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='org.SingleInstance.DBus'>"
    "    <method name='ExecuteCallback'>"
    "      <arg name='args' type='as' direction='in'/>"
    "      <arg name='cwd' type='s' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

std::string replace_all(std::string text, char from, char to) {
    for (char& c : text)
        if (c == from) c = to;
    return text;
}

using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, GFreeBy<g_dbus_node_info_unref>>;
using StrvPtr = std::unique_ptr<gchar*, GFreeBy<g_strfreev>>;

struct ContextDeleter {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct LoopDeleter {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

}  // namespace

// For "org.example.my-app" the name is "org.example.my_app.SingleInstance".
std::string single_instance_bus_name(std::string_view identifier) {
    return replace_all(std::string(identifier), '-', '_') + ".SingleInstance";
}

// For "org.example.my-app" the path is "/org/example/my_app/SingleInstance".
std::string single_instance_object_path(std::string_view identifier) {
    // Object path elements allow only [A-Za-z0-9_], so "-" goes the same way
    // as in the bus name.
    std::string path(1, '/');
    path += replace_all(replace_all(std::string(identifier), '.', '/'), '-', '_');
    path += "/SingleInstance";
    return path;
}

// Owns the guard's main context and bus connection, both used only on the
// guard's own thread once it runs.
class SingleInstanceGuard::Thread {
public:
    // The identifier fixes both the name to request and the object path; the context and loop are
    // created here but driven only on the guard thread.
    Thread(std::string identifier, Callback callback)
        : bus_name_(single_instance_bus_name(identifier)),
          object_path_(single_instance_object_path(identifier)),
          callback_(std::move(callback)),
          context_(g_main_context_new()),
          loop_(g_main_loop_new(context_.get(), FALSE)) {}

    ~Thread() {
        // Also joinable after a non-owner's thread has already ended on its own; then the idle
        // source is never dispatched and the join returns at once.
        if (thread_.joinable()) {
            // An idle source is seen even when the loop has not started yet.
            GSource* quit = g_idle_source_new();
            g_source_set_callback(quit, &Thread::quit_loop, loop_.get(), nullptr);
            g_source_attach(quit, context_.get());
            g_source_unref(quit);
            // Waits for the thread to drop its connection, which gives up the name, before the
            // members free the context and loop.
            thread_.join();
        }
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Blocks the caller until the thread has settled its outcome; an owner's thread keeps running
    // afterwards, while any other ends right after reporting.
    Start launch(std::vector<std::string> args, std::string cwd) {
        std::promise<Start> outcome;
        auto future = outcome.get_future();
        thread_ = std::thread([this, args = std::move(args), cwd = std::move(cwd), outcome = std::move(outcome)]() mutable {
            // Made thread-default so that the connection created next, and the object registered
            // on it, dispatch their calls on this context rather than on the application's.
            g_main_context_push_thread_default(context_.get());
            Start start = establish(args, cwd);
            bool serve = start.outcome == Outcome::Owner;
            // Reported before the loop starts, so start returns without waiting for the loop.
            outcome.set_value(std::move(start));
            if (serve) g_main_loop_run(loop_.get());
            // Dropped on the thread that created it, while its context is still the thread-default
            // one.
            connection_.reset();
            g_main_context_pop_thread_default(context_.get());
        });
        return future.get();
    }

private:
    static gboolean quit_loop(gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }

    Start establish(const std::vector<std::string>& args, const std::string& cwd) {
        if (auto failure = connect()) return {Outcome::NoBus, *failure};
        // Registered before the name is requested, so a later start never
        // finds the name without the object behind it.
        if (auto failure = register_object()) return {Outcome::NoBus, *failure};

        ErrorSlot error;
        GVariantPtr reply(g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", bus_name_.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
        // A failed request counts as NoBus, like a failed connection: this start neither found an
        // owner nor became one.
        if (!reply) return {Outcome::NoBus, fmt::format("cannot request {}: {}", bus_name_, error.message())};

        guint32 answer = 0;
        g_variant_get(reply.get(), "(u)", &answer);
        // Either answer means this connection holds the name and serves later starts; any other
        // answer means another connection holds it, so this start is passed on to that one.
        if (answer == kPrimaryOwner || answer == kAlreadyOwner) return {Outcome::Owner, {}};
        return hand_over(args, cwd);
    }

    std::optional<std::string> connect() {
        ErrorSlot error;
        GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
        if (!address) return fmt::format("no session bus: {}", error.message());
        // A connection of our own: the name lives exactly as long as the guard.
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        connection_ = GRef<GDBusConnection>::adopt(
            g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, nullptr, error.out()));
        if (!connection_) return fmt::format("cannot connect to the session bus: {}", error.message());
        return std::nullopt;
    }

    std::optional<std::string> register_object() {
        ErrorSlot error;
        NodeInfoPtr node(g_dbus_node_info_new_for_xml(kIntrospection, error.out()));
        if (!node) return fmt::format("bad introspection data: {}", error.message());
        // Static, so it outlives the registration; only method calls are handled, with no property
        // getter or setter.
        static const GDBusInterfaceVTable vtable{&Thread::on_method_call, nullptr, nullptr, {}};
        guint id = g_dbus_connection_register_object(connection_.get(), object_path_.c_str(),
                                                     node->interfaces[0], &vtable, this, nullptr, error.out());
        if (id == 0) return fmt::format("cannot register {}: {}", object_path_, error.message());
        return std::nullopt;
    }

    // All arguments go in order as a string array, together with the working directory, to the
    // owner's method.
    Start hand_over(const std::vector<std::string>& args, const std::string& cwd) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const std::string& arg : args) g_variant_builder_add(&list, "s", arg.c_str());

        ErrorSlot error;
        GVariantPtr reply(g_dbus_connection_call_sync(
            connection_.get(), bus_name_.c_str(), object_path_.c_str(), kSingleInstanceInterface,
            kSingleInstanceMethod, g_variant_new("(ass)", &list, cwd.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
            kHandOverTimeoutMs, nullptr, error.out()));
        // Even when the owner does not answer in time, this start counts as handed over; the
        // message tells the caller why.
        if (!reply) return {Outcome::HandedOver, fmt::format("the running instance did not answer: {}", error.message())};
        return {Outcome::HandedOver, {}};
    }

    // Runs on the guard thread rather than the GTK main thread, so callback_ runs there too.
    static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        if (g_strcmp0(method, kSingleInstanceMethod) != 0) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "unknown method %s", method);
            return;
        }
        gchar** raw_args = nullptr;
        const gchar* cwd = nullptr;
        // "^as" copies the strings, which owned_args frees; "&s" only borrows cwd from parameters,
        // so it is copied into directory before use.
        g_variant_get(parameters, "(^as&s)", &raw_args, &cwd);
        StrvPtr owned_args(raw_args);
        std::vector<std::string> args;
        // Stops at the array's terminating null, and yields no arguments when the array itself is
        // null.
        for (gchar** arg = raw_args; arg && *arg; ++arg) args.emplace_back(*arg);
        std::string directory = cwd ? cwd : "";

        // Answer first: the callback may end this process.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        static_cast<Thread*>(self)->callback_(std::move(args), std::move(directory));
    }

    std::string bus_name_;
    std::string object_path_;
    Callback callback_;
    std::unique_ptr<GMainContext, ContextDeleter> context_;
    std::unique_ptr<GMainLoop, LoopDeleter> loop_;
    GRef<GDBusConnection> connection_;
    std::thread thread_;
};

SingleInstanceGuard::SingleInstanceGuard(std::unique_ptr<Thread> thread) : thread_(std::move(thread)) {}
SingleInstanceGuard::~SingleInstanceGuard() = default;

SingleInstanceGuard::Start SingleInstanceGuard::start(const std::string& identifier,
                                                      const std::vector<std::string>& args,
                                                      const std::string& cwd, Callback callback,
                                                      std::unique_ptr<SingleInstanceGuard>& guard) {
    // The owner gets its thread kept in guard; for any other outcome guard is left untouched and
    // this Thread is destroyed on return, joining a thread that has already finished.
    auto thread = std::make_unique<Thread>(identifier, std::move(callback));
    Start start = thread->launch(args, cwd);
    if (start.outcome == Outcome::Owner) guard.reset(new SingleInstanceGuard(std::move(thread)));
    return start;
}

}  // namespace framework::detail
