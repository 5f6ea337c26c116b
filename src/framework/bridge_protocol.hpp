#pragma once
// The messages that cross between the page's bridge script and the native
// side, kept free of GTK so the access rules can be checked on their own.
//
// Page -> native: a JSON object {"op": ..., ...}.
// Native -> page: the JSON text of {"ok": true, "value": V} or
// {"ok": false, "error": "text"}, which the bridge script turns into a
// settled promise.
#include "framework/framework.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace framework::detail {

inline constexpr std::string_view kOpInvoke = "invoke";
inline constexpr std::string_view kOpListen = "event.listen";
inline constexpr std::string_view kOpUnlisten = "event.unlisten";

struct InvokeRequest {
    std::string command;
    Json args;  // always an object
};
struct ListenRequest {
    std::string event;
};
struct UnlistenRequest {
    std::string event;
    std::uint64_t id = 0;
};
using BridgeRequest = std::variant<InvokeRequest, ListenRequest, UnlistenRequest>;

// Reads one page message and applies the access list: "invoke" is always
// admitted, the event operations only when listed, everything else never.
support::Result<BridgeRequest, std::string> parse_bridge_request(
    std::string_view message_text, const std::vector<std::string>& allowed_operations);

// The JSON texts the bridge script expects as answers.
std::string answer_value(const Json& value);
std::string answer_error(std::string_view error);

// The script that hands one event to the page's listeners.
std::string event_dispatch_script(std::string_view event, const Json& payload);

// Renders JSON for the page: never throws on invalid UTF-8, and escapes
// everything outside ASCII so the text is also a valid script literal.
std::string to_page_json(const Json& value);

}  // namespace framework::detail
