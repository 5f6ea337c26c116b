#include "screenshot/portal_linux/capture_via_portal.hpp"

#include "screenshot/decode_image.hpp"
#include "screenshot/image_file.hpp"
#include "support/ids.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <optional>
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

// A main context of this thread's own, so the portal's signals are
// delivered here and nowhere else.
class OwnContext {
public:
    OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~OwnContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    void iterate() { g_main_context_iteration(context_, TRUE); }

private:
    GMainContext* context_;
};

struct Waiting {
    bool done = false;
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
    if (waiting->done || !new_owner || *new_owner != '\0') return;
    // Nobody is left to answer: waiting on would never end.
    waiting->done = true;
    waiting->answer.error = "portal screenshot request failed: the portal left the session bus";
}

// The portal's request handle for this connection and token.
std::string request_path(const char* unique_name, const std::string& token) {
    std::string sender = unique_name[0] == ':' ? unique_name + 1 : unique_name;
    std::replace(sender.begin(), sender.end(), '.', '_');
    return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

// One Screenshot request and its Response, on the calling thread.
Answer request_screenshot() {
    OwnContext context;
    GError* error = nullptr;
    const auto failed = [&](std::string why) {
        return Answer{{}, fmt::format("portal screenshot request failed: {}", why)};
    };
    std::unique_ptr<GDBusConnection, Unref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) return failed(take_message(error));

    // Only the portal's current owner may answer: a signal from anyone else
    // on the bus is not taken for its response.
    Variant owner_reply(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "GetNameOwner",
                                                    g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"),
                                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    if (!owner_reply) return failed(take_message(error));
    const gchar* owner = nullptr;
    g_variant_get(owner_reply.get(), "(&s)", &owner);
    const std::string portal_owner = owner;

    Waiting waiting;
    const std::string token = "pelvane_" + support::ids::new_uuid_v4().substr(0, 8);
    std::string handle = request_path(g_dbus_connection_get_unique_name(bus.get()), token);
    // Subscribed before the call, so that an answer cannot slip past.
    guint response = g_dbus_connection_signal_subscribe(bus.get(), portal_owner.c_str(), "org.freedesktop.portal.Request",
                                                        "Response", handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        &on_response, &waiting, nullptr);
    const guint owner_watch = g_dbus_connection_signal_subscribe(
        bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kPortalName, G_DBUS_SIGNAL_FLAGS_NONE, &on_owner_changed, &waiting, nullptr);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    Variant reply(g_dbus_connection_call_sync(bus.get(), kPortalName, kPortalPath, "org.freedesktop.portal.Screenshot",
                                              "Screenshot", g_variant_new("(sa{sv})", "", &options),
                                              G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, &error));
    Answer answer;
    if (!reply) {
        answer = failed(take_message(error));
    } else {
        const gchar* returned = nullptr;
        g_variant_get(reply.get(), "(&o)", &returned);
        if (handle != returned) {
            // Portals before version 0.9 chose the handle themselves.
            g_dbus_connection_signal_unsubscribe(bus.get(), response);
            handle = returned;
            response = g_dbus_connection_signal_subscribe(bus.get(), portal_owner.c_str(),
                                                          "org.freedesktop.portal.Request", "Response", handle.c_str(),
                                                          nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_response, &waiting,
                                                          nullptr);
        }
        while (!waiting.done) context.iterate();
        answer = std::move(waiting.answer);
    }
    g_dbus_connection_signal_unsubscribe(bus.get(), response);
    g_dbus_connection_signal_unsubscribe(bus.get(), owner_watch);
    return answer;
}

// The request on a thread of its own; the awaiting coroutine holds no worker
// meanwhile.
asio::awaitable<Answer> await_screenshot_request() {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Answer)>(
        [](auto handler) {
            std::thread([handler = std::move(handler)]() mutable {
                Answer answer = request_screenshot();
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [handler = std::move(handler), answer = std::move(answer)]() mutable {
                    std::move(handler)(std::move(answer));
                });
            }).detach();
        },
        asio::use_awaitable);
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

asio::awaitable<CaptureResult> capture_via_portal() {
    const auto requested_at = std::chrono::system_clock::now();
    Answer answer = co_await await_screenshot_request();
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
