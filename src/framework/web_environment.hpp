#pragma once
// What all web views of the application share: the web context that serves
// our URI scheme, and the user content manager that carries the bridge
// script and its message channel. Main thread only.
#include "framework/framework.hpp"
#include "framework/gobject.hpp"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace framework::detail {

class AppCore;
class WindowEntry;
class PendingReply;

// Our own URI scheme; the page lives at kScheme://localhost/.
inline constexpr const char* kScheme = "pelvane";

class WebEnvironment {
public:
    explicit WebEnvironment(const std::weak_ptr<AppCore>& core);
    WebEnvironment(const WebEnvironment&) = delete;
    WebEnvironment& operator=(const WebEnvironment&) = delete;

    // A web view (floating reference, for a container to take) that can
    // reach nothing but our scheme. On a machine without a render node it
    // draws uncomposited until its page needs compositing.
    WebKitWebView* new_view(const Rgba& background);
    bool draws_in_software() const { return draws_in_software_; }

    // pelvane://localhost/<page>
    static std::string page_uri(const std::string& page);

    // Hands one event to the listeners of every page.
    void dispatch_event(const std::string& event, const Json& payload,
                        const std::vector<std::shared_ptr<WindowEntry>>& windows);

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer);

    void handle_message(AppCore& core, const std::string& text, std::shared_ptr<PendingReply> reply);
    void invoke(AppCore& core, std::string command, Json args, std::shared_ptr<PendingReply> reply);

    GRef<WebKitWebContext> context_;
    GRef<WebKitUserContentManager> content_;
    std::uint64_t next_listener_id_ = 1;
    const bool draws_in_software_;
};

}  // namespace framework::detail
