/*
 * Turns page messages into typed requests and builds the texts sent back. parse_bridge_request
 * rejects text nested past the JSON depth limit, parses without exceptions, and requires an object
 * with a string "op". It then applies the access list and hands the message to the parser for that
 * operation, which checks the fields. Every answer and script goes through to_page_json.
 */
#include "framework/bridge_protocol.hpp"

#include "support/json_read.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace framework::detail {
namespace {

using Parsed = support::Result<BridgeRequest, std::string>;

bool admitted(std::string_view op, const std::vector<std::string>& allowed) {
    // Listing an operation admits it only if it is one of the two event operations. For example,
    // with "foo" listed, an op of "foo" is still refused.
    if (op == kOpInvoke) return true;
    bool known = op == kOpListen || op == kOpUnlisten;
    return known && std::find(allowed.begin(), allowed.end(), op) != allowed.end();
}

std::optional<std::string> string_member(const Json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Copying, comparing, printing and freeing a JSON value all recurse once per
// level, so a page could overflow the main thread's stack with one deep
// message. Counted on the text itself, before anything is built from it.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
    // Brackets inside strings are skipped, and an escaped quote does not end a string. With a
    // limit of 2, "[[[1]]]" returns true at the third '['. A stray closer never takes the depth
    // below zero.
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > limit) return true;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return false;
}

Parsed parse_invoke(const Json& message) {
    auto command = string_member(message, "cmd");
    if (!command) return support::err(std::string("invalid invoke message: cmd must be a string"));
    auto args = message.find("args");
    // A missing or null args becomes an empty object, so args is always an object.
    if (args == message.end() || args->is_null()) return BridgeRequest{InvokeRequest{*command, Json::object()}};
    if (!args->is_object())
        return support::err(fmt::format("invalid args for command {}: expected an object", *command));
    return BridgeRequest{InvokeRequest{*command, *args}};
}

Parsed parse_listen(const Json& message) {
    auto event = string_member(message, "event");
    if (!event) return support::err(std::string("invalid event.listen message: event must be a string"));
    return BridgeRequest{ListenRequest{*event}};
}

Parsed parse_unlisten(const Json& message) {
    auto event = string_member(message, "event");
    auto id = message.find("id");
    // The id must be an unsigned integer; a negative number, a fraction or a string is rejected.
    if (!event || id == message.end() || !id->is_number_unsigned())
        return support::err(std::string("invalid event.unlisten message: needs an event and a numeric id"));
    return BridgeRequest{UnlistenRequest{*event, id->get<std::uint64_t>()}};
}

}  // namespace

Parsed parse_bridge_request(std::string_view message_text, const std::vector<std::string>& allowed_operations) {
    if (nests_deeper_than(message_text, support::json::kMaxDepth))
        return support::err(std::string("malformed page message"));
    // Bad text yields a discarded value instead of an exception, and the object check below then
    // fails.
    Json message = Json::parse(message_text, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object()) return support::err(std::string("malformed page message"));
    auto op = string_member(message, "op");
    if (!op) return support::err(std::string("malformed page message"));
    if (!admitted(*op, allowed_operations)) return support::err(fmt::format("operation {} is not allowed", *op));

    if (*op == kOpInvoke) return parse_invoke(message);
    if (*op == kOpListen) return parse_listen(message);
    // Only the unlisten operation can reach this point once admitted has passed.
    return parse_unlisten(message);
}

std::string to_page_json(const Json& value) {
    // Compact output; invalid UTF-8 is replaced rather than thrown on.
    return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

// Written around the value's own text: wrapping it in a Json first would copy
// the whole value, and a workspace answer runs to megabytes.
std::string answer_value(const Json& value) { return "{\"ok\":true,\"value\":" + to_page_json(value) + "}"; }

std::string answer_error(std::string_view error) {
    return to_page_json(Json{{"ok", false}, {"error", error}});
}

// Json(event) quotes and escapes the name, so an event spelled a"b reaches the script as "a\"b".
// The call is skipped silently when the bridge object is absent.
std::string event_dispatch_script(std::string_view event, const Json& payload) {
    // Both arguments are JSON texts, which are also script expressions.
    return fmt::format("window.__PELVANE__ && window.__PELVANE__.__dispatch({}, {});",
                       to_page_json(Json(event)), to_page_json(payload));
}

}  // namespace framework::detail
