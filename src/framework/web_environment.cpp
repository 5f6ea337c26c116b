/*
 * Serves the page and handles its bridge messages for every web view of the application. The
 * constructor registers the URI scheme, whose handler finds page files in the core's configuration
 * and sends them with a content security policy, and injects the bridge script with a message
 * channel that takes replies. Both handlers hold a CoreBox and give up once the core has ended. A
 * message is parsed into an invoke, a listen or another request; an invoke becomes a
 * PageInvocation handed to the core's handler, which answers at most once and posts the reply to
 * the main thread. new_view ties each view to this context and content manager and ignores
 * navigation to anything but the scheme.
 */
#include "framework/web_environment.hpp"

#include "framework/app_core.hpp"
#include "framework/bridge_protocol.hpp"
#include "framework/bridge_script.hpp"
#include "framework/main_thread.hpp"
#include "framework/page_drawing.hpp"
#include "framework/window.hpp"
#include "support/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>

namespace framework::detail {
namespace {

// Adapts free_core_box to the closure-notify signature that g_signal_connect_data expects.
void free_core_box_closure(gpointer box, GClosure*) { free_core_box(box); }
// Empty once the core has ended, so every caller checks the result.
std::shared_ptr<AppCore> lock_core(gpointer box) { return static_cast<CoreBox*>(box)->lock(); }

}  // namespace

// The page's promise waiting for its answer. Created and destroyed on the
// main thread only; answers from other threads are posted there.
class PendingReply {
public:
    // Takes its own references to the reply and the JavaScript context, so the answer can still be
    // sent after the signal handler has returned.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(GRef<JSCContext>::share(context)) {}
    ~PendingReply() { webkit_script_message_reply_unref(reply_); }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void send(const std::string& answer_text) {
        // The answer goes back as a JavaScript string in the context the message came from.
        auto value = GRef<JSCValue>::adopt(jsc_value_new_string(context_.get(), answer_text.c_str()));
        webkit_script_message_reply_return_value(reply_, value.get());
    }

private:
    WebKitScriptMessageReply* reply_;
    GRef<JSCContext> context_;
};

namespace {

class PageInvocation final : public Invocation {
public:
    PageInvocation(std::string command, Json args, std::shared_ptr<PendingReply> reply)
        : command_(std::move(command)), args_(std::move(args)), reply_(std::move(reply)) {}
    // An invocation dropped without resolve or reject still answers, so the page's promise does
    // not wait forever; after an earlier answer this does nothing.
    ~PageInvocation() override { answer(answer_error(fmt::format("Command {} was not answered", command_))); }

    const std::string& command() const override { return command_; }
    const Json& args() const override { return args_; }
    void resolve(Json value) override { answer(answer_value(value)); }
    void reject(std::string error) override { answer(answer_error(error)); }

private:
    void answer(std::string text) {
        // exchange lets the first answer win across threads: a later resolve, reject or the
        // destructor returns here.
        if (answered_.exchange(true)) return;
        // reply_ is moved into the posted task, so the PendingReply is sent and destroyed on the
        // main thread as its class requires.
        post_to_main([reply = std::move(reply_), text = std::move(text), command = command_] {
            reply->send(text);
            LOG_TRACE(support::log::kCore, "page command {} answered", command);
        });
    }

    std::string command_;
    Json args_;
    std::shared_ptr<PendingReply> reply_;
    std::atomic<bool> answered_{false};
};

std::string message_text(JSCValue* message) {
    // Strings pass through unchanged; any other value is serialized to JSON text. A null result
    // gives an empty string.
    GCharPtr text(jsc_value_is_string(message) ? jsc_value_to_string(message) : jsc_value_to_json(message, 0));
    return text ? std::string(text.get()) : std::string();
}

// Compares the scheme only; a URI without one yields null, which never equals kScheme.
bool is_own_uri(const char* uri) { return g_strcmp0(g_uri_peek_scheme(uri), kScheme) == 0; }

// Whatever runs in the page, it can load only our own files and send
// nothing anywhere else: a script that found its way in cannot carry data
// out or pull code in. Inline scripts and styles are refused; styles set
// through the style object of an element stay possible.
std::string page_security_policy() {
    // {0} is kScheme, so each allowed source reads as the scheme followed by a colon, meaning any
    // URL of that scheme.
    return fmt::format(
        "default-src 'none'; script-src {0}:; style-src {0}:; img-src {0}:; font-src {0}:; connect-src {0}:; "
        "object-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; media-src 'none'; "
        "manifest-src 'none'; form-action 'none'; base-uri 'none'; frame-ancestors 'none'",
        kScheme);
}

// Frees the heap string that keeps a page file's bytes alive for as long as its GBytes needs them.
void free_string(gpointer text) { delete static_cast<std::string*>(text); }

}  // namespace

// draws_in_software_ is fixed once, from whether /dev/dri offers a render node.
WebEnvironment::WebEnvironment(const std::weak_ptr<AppCore>& core)
    : context_(GRef<WebKitWebContext>::adopt(webkit_web_context_new())),
      content_(GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new())),
      draws_in_software_(!has_render_node("/dev/dri")) {
    // The scheme and the message signal each get their own CoreBox, freed with the context and
    // with the signal closure respectively.
    webkit_web_context_register_uri_scheme(context_.get(), kScheme, &WebEnvironment::on_scheme_request,
                                           new CoreBox(core), &free_core_box);
    // Secure and CORS-enabled: module scripts with `crossorigin` load from it.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    // Injected into the top frame at document start, so the bridge exists before any page script
    // runs.
    WebKitUserScript* script = webkit_user_script_new(bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);

    // The detailed signal name limits this handler to messages on kBridgeChannel.
    std::string signal = std::string("script-message-with-reply-received::") + kBridgeChannel;
    g_signal_connect_data(content_.get(), signal.c_str(), G_CALLBACK(&WebEnvironment::on_message),
                          new CoreBox(core), &free_core_box_closure, GConnectFlags(0));
    // Registering the channel is what lets the page post on it; the handler above receives what
    // arrives.
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), kBridgeChannel,
                                                                            nullptr);
}

WebKitWebView* WebEnvironment::new_view(const Rgba& background) {
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                              "user-content-manager", content_.get(), nullptr));
    // Rgba channels run from 0 to 255 and GdkRGBA from 0 to 1, so 255 becomes 1.0 and 128 about
    // 0.502.
    GdkRGBA colour{background.r / 255.0, background.g / 255.0, background.b / 255.0, background.a / 255.0};
    webkit_web_view_set_background_color(view, &colour);
    if (draws_in_software_) draw_page_uncomposited(view);
    // No user data: the policy decision needs only the requested URI.
    g_signal_connect(view, "decide-policy", G_CALLBACK(&WebEnvironment::on_decide_policy), nullptr);
    return view;
}

std::string WebEnvironment::page_uri(const std::string& page) {
    std::string_view path = page;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return fmt::format("{}://localhost/{}", kScheme, path);
}

void WebEnvironment::dispatch_event(const std::string& event, const Json& payload,
                                    const std::vector<std::shared_ptr<WindowEntry>>& windows) {
    // The script is built once and run in every view; a window whose view is already gone is
    // skipped, and no result is awaited.
    std::string script = event_dispatch_script(event, payload);
    for (const auto& window : windows) {
        if (WebKitWebView* view = window->view())
            webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
    }
}

void WebEnvironment::on_scheme_request(WebKitURISchemeRequest* request, gpointer box) {
    // Without a live core no file can be found, so the request fails as not found, the same as an
    // unknown path.
    auto core = lock_core(box);
    const char* path = webkit_uri_scheme_request_get_path(request);
    LOG_TRACE(support::log::kCore, "page file {} requested", path ? path : "");
    std::optional<PageFile> file;
    if (core) file = lookup_page_file(core->config.page_files, path ? path : "");
    if (!file) {
        ErrorSlot error;
        g_set_error(error.out(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file for %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, *error.out());
        return;
    }
    // The file's bytes move into a heap string that the GBytes frees through free_string, so the
    // stream reads them in place.
    auto* bytes_owner = new std::string(std::move(file->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(bytes_owner->data(), bytes_owner->size(), &free_string, bytes_owner);
    auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    // The stream holds its own reference, so bytes_owner stays valid for the size read just below.
    g_bytes_unref(bytes);
    auto response = GRef<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes_owner->size())));
    webkit_uri_scheme_response_set_content_type(response.get(), file->content_type.c_str());
    // The response takes the headers over.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Every served file carries the policy, so it holds for the page and whatever it loads.
    soup_message_headers_append(headers, "Content-Security-Policy", page_security_policy().c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean WebEnvironment::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
    // Other decisions, such as responses, are left to WebKit by returning FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only our own page may ever be shown: it alone can reach the bridge.
    if (is_own_uri(uri)) return FALSE;
    // Anything else, external links and new windows included, is ignored, and TRUE marks the
    // decision as taken.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean WebEnvironment::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer box) {
    auto core = lock_core(box);
    // Made before the core is checked, so a message that arrives after the end is still answered.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    if (!core || !core->web) {
        pending->send(answer_error("the application has ended"));
        // The reply has already been sent here; TRUE keeps WebKit from treating the message as
        // unhandled.
        return TRUE;
    }
    core->web->handle_message(*core, message_text(message), std::move(pending));
    return TRUE;
}

void WebEnvironment::handle_message(AppCore& core, const std::string& text, std::shared_ptr<PendingReply> reply) {
    // The configured allowed operations decide which requests parse; a refused one gets the parse
    // error as its answer.
    auto request = parse_bridge_request(text, core.config.allowed_operations);
    if (!request) {
        reply->send(answer_error(request.error()));
        return;
    }
    if (auto* call = std::get_if<InvokeRequest>(&request.value())) {
        invoke(core, std::move(call->command), std::move(call->args), std::move(reply));
    } else if (std::holds_alternative<ListenRequest>(request.value())) {
        // One counter serves every view, so listener ids are unique across pages and start at 1.
        reply->send(answer_value(next_listener_id_++));
    } else {
        // Any other request kind is answered with null.
        reply->send(answer_value(nullptr));
    }
}

void WebEnvironment::invoke(AppCore& core, std::string command, Json args, std::shared_ptr<PendingReply> reply) {
    LOG_TRACE(support::log::kCore, "page command {} received", command);
    // Shared, so the handler may keep it and answer later from any thread.
    auto invocation = std::make_shared<PageInvocation>(command, std::move(args), std::move(reply));
    bool handled = false;
    try {
        // A missing handler counts as not handled.
        handled = core.invoke_handler && core.invoke_handler(core.handle(), invocation);
    } catch (const std::exception& error) {
        LOG_ERROR(support::log::kCore, "command {} threw: {}", command, error.what());
        // If the handler had already answered before throwing, this reject does nothing.
        invocation->reject(fmt::format("Command {} failed: {}", command, error.what()));
        return;
    }
    // When handled, the answer is left to the handler; if it drops the invocation unanswered, the
    // destructor reports that.
    if (!handled) invocation->reject(fmt::format("Command {} not found", command));
}

}  // namespace framework::detail
