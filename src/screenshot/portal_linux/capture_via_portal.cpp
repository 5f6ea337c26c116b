#include "screenshot/portal_linux/capture_via_portal.hpp"

#include "screenshot/decode_image.hpp"
#include "screenshot/image_file.hpp"
#include "support/ids.hpp"
#include "support/private_files.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gio/gio.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace screenshot::portal_linux {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct UnrefVariant {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, UnrefVariant>;

std::string take_message(GError*& error) {
    std::string text = error && error->message ? error->message : "unknown D-Bus error";
    g_clear_error(&error);
    return text;
}

// What the request gave: the result's URI, or the error text in full.
struct Answer {
    std::string uri;
    std::string error;
};

// A main context of this thread's own, so the portal's signals and replies
// are delivered here and nowhere else.
class OwnContext {
public:
    OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~OwnContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    OwnContext(const OwnContext&) = delete;
    OwnContext& operator=(const OwnContext&) = delete;
    GMainContext* get() const { return context_; }
    void iterate() { g_main_context_iteration(context_, TRUE); }

private:
    GMainContext* context_;
};

struct Waiting {
    // The unique name that held the portal's name when the request was made;
    // its Response alone counts.
    std::string owner;
    // The request's object, which a late request is closed through.
    std::string handle;
    bool done = false;
    bool out_of_time = false;
    Answer answer;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    if (waiting->done) return;
    waiting->done = true;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
        waiting->answer.error = "portal screenshot denied/failed: the response cannot be read";
        return;
    }
    guint32 code = 0;
    GVariant* results_raw = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &code, &results_raw);
    Variant results(results_raw);
    if (code != 0) {
        const char* why = code == 1 ? "the request was cancelled" : "the request ended without a screenshot";
        waiting->answer.error = fmt::format("portal screenshot denied/failed: {} (response {})", why, code);
        return;
    }
    const gchar* uri = nullptr;
    if (!g_variant_lookup(results.get(), "uri", "&s", &uri) || !uri) {
        waiting->answer.error = "portal screenshot denied/failed: the response holds no uri";
        return;
    }
    waiting->answer.uri = uri;
}

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (waiting->done || waiting->owner != old_owner) return;
    // The owner that took the request no longer holds the name, and nobody
    // else's Response counts: waiting on would never end.
    waiting->done = true;
    waiting->answer.error = *new_owner == '\0'
                                ? "portal screenshot request failed: the portal left the session bus"
                                : "portal screenshot request failed: another program took over the portal's name";
}

// A signal subscription for the life of one request.
class Subscription {
public:
    Subscription(GDBusConnection* bus, const char* sender, const char* interface, const char* member, const char* path,
                 const char* arg0, GDBusSignalCallback callback, Waiting& waiting)
        : bus_(bus),
          id_(g_dbus_connection_signal_subscribe(bus, sender, interface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
                                                 callback, &waiting, nullptr)) {}
    ~Subscription() { g_dbus_connection_signal_unsubscribe(bus_, id_); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

private:
    GDBusConnection* bus_;
    guint id_;
};

std::unique_ptr<Subscription> subscribe_response(GDBusConnection* bus, const std::string& handle, Waiting& waiting) {
    return std::make_unique<Subscription>(bus, waiting.owner.c_str(), "org.freedesktop.portal.Request", "Response",
                                          handle.c_str(), nullptr, &on_response, waiting);
}

// Ends the wait once the limit has passed without an answer.
class AnswerLimit {
public:
    AnswerLimit(GMainContext* context, std::chrono::seconds limit, Waiting& waiting)
        : source_(g_timeout_source_new_seconds(static_cast<guint>(limit.count()))) {
        g_source_set_callback(source_, &AnswerLimit::expire, &waiting, nullptr);
        g_source_attach(source_, context);
    }
    ~AnswerLimit() {
        g_source_destroy(source_);
        g_source_unref(source_);
    }
    AnswerLimit(const AnswerLimit&) = delete;
    AnswerLimit& operator=(const AnswerLimit&) = delete;

private:
    static gboolean expire(gpointer data) {
        auto* waiting = static_cast<Waiting*>(data);
        if (!waiting->done) {
            waiting->done = true;
            waiting->out_of_time = true;
        }
        return G_SOURCE_REMOVE;
    }
    GSource* source_;
};

// The Screenshot call in flight: its reply comes to this thread's context
// while the wait also watches the owner and the limit, so a portal that
// never answers the call cannot hold the wait either.
struct Call {
    GDBusConnection* bus;
    Waiting* waiting;
    std::unique_ptr<Subscription>* response;
    bool finished = false;
};

void on_screenshot_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<Call*>(data);
    call->finished = true;
    GError* error = nullptr;
    const Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
    Waiting& waiting = *call->waiting;
    if (!reply) {
        std::string why = take_message(error);
        if (waiting.done) return;
        waiting.done = true;
        waiting.answer.error = fmt::format("portal screenshot request failed: {}", why);
        return;
    }
    if (waiting.done) return;
    const gchar* returned = nullptr;
    g_variant_get(reply.get(), "(&o)", &returned);
    if (waiting.handle != returned) {
        // Portals before version 0.9 chose the handle themselves.
        waiting.handle = returned;
        call->response->reset();
        *call->response = subscribe_response(call->bus, waiting.handle, waiting);
    }
}

// Takes the portal's dialogue, if any, off the screen: the request is over
// for us. No reply is awaited; the message is on its way once flushed.
void close_request(GDBusConnection* bus, const Waiting& waiting) {
    GDBusMessage* message = g_dbus_message_new_method_call(waiting.owner.c_str(), waiting.handle.c_str(),
                                                           "org.freedesktop.portal.Request", "Close");
    g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    g_dbus_connection_send_message(bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(message);
}

Variant call_bus_daemon(GDBusConnection* bus, const char* method, GVariant* parameters, const GVariantType* reply,
                        GError** error) {
    // No time-out of ours: starting the portal is bounded by the bus itself.
    return Variant(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", method, parameters, reply,
                                               G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, error));
}

// The portal's request handle for this connection and token.
std::string request_path(const char* unique_name, const std::string& token) {
    std::string sender = unique_name[0] == ':' ? unique_name + 1 : unique_name;
    std::replace(sender.begin(), sender.end(), '.', '_');
    return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

// One Screenshot request and its Response, on the calling thread.
Answer request_screenshot(std::chrono::seconds answer_limit) {
    OwnContext context;
    GError* error = nullptr;
    const auto failed = [&](std::string why) {
        return Answer{{}, fmt::format("portal screenshot request failed: {}", why)};
    };
    std::unique_ptr<GDBusConnection, Unref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) return failed(take_message(error));

    // Asking for the owner does not start a portal that is installed but not
    // running; a call to it would, so start it the same way first. As for
    // such a call, a portal that runs without being installed for the bus
    // to start still answers: the start's error counts only when nobody owns
    // the name.
    GError* start_error = nullptr;
    call_bus_daemon(bus.get(), "StartServiceByName", g_variant_new("(su)", kPortalName, 0u), G_VARIANT_TYPE("(u)"),
                    &start_error);

    Waiting waiting;
    // Watched before the owner is read, so that no change after the reading
    // slips past; the signals are only delivered once the wait below runs.
    const Subscription owner_watch(bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                   "/org/freedesktop/DBus", kPortalName, &on_owner_changed, waiting);
    const Variant owner_reply =
        call_bus_daemon(bus.get(), "GetNameOwner", g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"), &error);
    if (!owner_reply && !start_error) return failed(take_message(error));
    if (!owner_reply) {
        // Nobody owns the name: why the start failed says more than that.
        g_clear_error(&error);
        return failed(take_message(start_error));
    }
    g_clear_error(&start_error);
    const gchar* owner = nullptr;
    g_variant_get(owner_reply.get(), "(&s)", &owner);
    waiting.owner = owner;

    const std::string token = "pelvane_" + support::ids::new_uuid_v4().substr(0, 8);
    waiting.handle = request_path(g_dbus_connection_get_unique_name(bus.get()), token);
    // Subscribed before the call, so that an answer cannot slip past.
    auto response = subscribe_response(bus.get(), waiting.handle, waiting);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    const AnswerLimit limit(context.get(), answer_limit, waiting);
    std::unique_ptr<GCancellable, Unref> cancellable(g_cancellable_new());
    Call call{bus.get(), &waiting, &response};
    // Sent to the owner itself: a successor behind the well-known name would
    // answer a request that this wait does not watch.
    g_dbus_connection_call(bus.get(), waiting.owner.c_str(), kPortalPath, "org.freedesktop.portal.Screenshot",
                           "Screenshot", g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"),
                           G_DBUS_CALL_FLAGS_NONE, G_MAXINT, cancellable.get(), &on_screenshot_reply, &call);
    while (!waiting.done) context.iterate();
    if (!call.finished) {
        // The reply's callback still holds `call`: it runs, cancelled, before
        // anything it points at goes.
        g_cancellable_cancel(cancellable.get());
        while (!call.finished) context.iterate();
    }
    if (waiting.out_of_time) {
        close_request(bus.get(), waiting);
        return failed(fmt::format("no answer from the portal within {} s; the request was closed",
                                  answer_limit.count()));
    }
    return std::move(waiting.answer);
}

// The request's answer, handed from its thread to the awaiting coroutine
// through an eventfd: the thread never touches the worker pool, which may be
// gone by the time a desktop dialogue is answered (nothing waits for the
// thread at exit).
struct Handover {
    std::mutex mutex;
    Answer answer;  // guarded by mutex
    support::private_files::Fd ready;
};

// The request on a thread of its own; the awaiting coroutine holds no worker
// meanwhile.
asio::awaitable<Answer> await_screenshot_request(std::chrono::seconds answer_limit) {
    auto handover = std::make_shared<Handover>();
    handover->ready = support::private_files::Fd(eventfd(0, EFD_CLOEXEC));
    const int watched = handover->ready.valid() ? fcntl(handover->ready.get(), F_DUPFD_CLOEXEC, 0) : -1;
    if (watched < 0)
        co_return Answer{{}, fmt::format("portal screenshot request failed: {}", std::strerror(errno))};
    const auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor ready(executor, watched);
    std::thread([handover, answer_limit] {
        Answer answer = request_screenshot(answer_limit);
        std::lock_guard lock(handover->mutex);
        handover->answer = std::move(answer);
        // An eventfd's counter cannot overflow from one write: it cannot fail.
        const std::uint64_t one = 1;
        (void)!write(handover->ready.get(), &one, sizeof one);
    }).detach();
    asio::error_code ec;
    co_await ready.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(handover->mutex);
    if (ec) co_return Answer{{}, fmt::format("portal screenshot request failed: {}", ec.message())};
    co_return std::move(handover->answer);
}

// The local path a file URI names (percent-decoding included); none for any
// other URI.
std::optional<std::string> local_path(const std::string& uri) {
    GError* error = nullptr;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, &error);
    g_clear_error(&error);
    const bool local = path && (!host || g_ascii_strcasecmp(host, "localhost") == 0);
    std::optional<std::string> out;
    if (local) out = std::string(path);
    g_free(path);
    g_free(host);
    return out;
}

}  // namespace

asio::awaitable<CaptureResult> capture_via_portal(std::chrono::seconds answer_limit) {
    const auto requested_at = std::chrono::system_clock::now();
    Answer answer = co_await await_screenshot_request(answer_limit);
    if (!answer.error.empty()) co_return support::err(std::move(answer.error));
    const auto path = local_path(answer.uri);
    if (!path) co_return support::err(fmt::format("portal returned non-file URI: {}", answer.uri));
    auto file = take_named_file(*path, requested_at);
    if (!file) co_return support::err(fmt::format("read portal screenshot {}: {}", *path, file.error()));
    auto image = decode_image(*file);
    if (!image) co_return support::err(fmt::format("decode portal screenshot failed: {}", image.error()));
    std::vector<CapturedFrame> frames;
    frames.push_back(CapturedFrame{std::move(image->rgba), image->width, image->height, 0, 1});
    co_return frames;
}

}  // namespace screenshot::portal_linux
