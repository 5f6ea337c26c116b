/*
 * Tests the page bridge protocol. `parse_bridge_request` turns a JSON text message into an invoke,
 * listen or unlisten request, checked against a list of allowed operations, and rejects malformed,
 * refused or too deeply nested messages with fixed error texts. The answer helpers and
 * `event_dispatch_script` turn values back into ASCII-only JSON and script text for the page. Each
 * helper is a pure function of its arguments.
 */
#include "framework/bridge_protocol.hpp"
#include "support/json_read.hpp"

#include <gtest/gtest.h>

namespace {

using framework::Json;
using namespace framework::detail;

// The two allow lists used throughout: one admitting both event operations, the other admitting
// nothing.
const std::vector<std::string> kEventsAllowed = {"event.listen", "event.unlisten"};
const std::vector<std::string> kNothingAllowed = {};

TEST(BridgeRequest, InvokeIsAlwaysAdmittedAndArgsBecomeAnObject) {
    struct Case {
        std::string message;
        Json expected_args;
    };
    // Missing, null and empty `args` all become an empty object, so command handlers always
    // receive an object.
    const std::vector<Case> cases = {
        {R"({"op":"invoke","cmd":"cmd_login","args":{"email":"a@b.c","n":1}})", Json{{"email", "a@b.c"}, {"n", 1}}},
        {R"({"op":"invoke","cmd":"cmd_logout"})", Json::object()},
        {R"({"op":"invoke","cmd":"cmd_logout","args":null})", Json::object()},
        {R"({"op":"invoke","cmd":"cmd_logout","args":{}})", Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // `invoke` needs no entry in the allow list, so even `kNothingAllowed` admits it.
        auto request = parse_bridge_request(c.message, kNothingAllowed);
        ASSERT_TRUE(request.ok()) << request.error();
        auto* invoke = std::get_if<InvokeRequest>(&request.value());
        ASSERT_NE(invoke, nullptr);
        EXPECT_TRUE(invoke->args.is_object());
        EXPECT_EQ(invoke->args, c.expected_args);
    }
}

TEST(BridgeRequest, EventOperationsFollowTheAccessList) {
    auto listen = parse_bridge_request(R"({"op":"event.listen","event":"idle:threshold"})", kEventsAllowed);
    ASSERT_TRUE(listen.ok()) << listen.error();
    EXPECT_EQ(std::get<ListenRequest>(listen.value()).event, "idle:threshold");

    // `id` is read as an unsigned number, so 7 comes back as 7u.
    auto unlisten = parse_bridge_request(R"({"op":"event.unlisten","event":"idle:resumed","id":7})", kEventsAllowed);
    ASSERT_TRUE(unlisten.ok()) << unlisten.error();
    EXPECT_EQ(std::get<UnlistenRequest>(unlisten.value()).event, "idle:resumed");
    EXPECT_EQ(std::get<UnlistenRequest>(unlisten.value()).id, 7u);
}

TEST(BridgeRequest, RefusesWhatIsNotAdmittedBeforeLookingAtItsFields) {
    struct Case {
        std::string message;
        std::vector<std::string> allowed;
        std::string error;
    };
    // Admission is checked first: `event.listen` without an `event` field still fails as not
    // allowed rather than as invalid.
    const std::vector<Case> cases = {
        {R"({"op":"event.listen","event":"x"})", kNothingAllowed, "operation event.listen is not allowed"},
        {R"({"op":"event.listen"})", kNothingAllowed, "operation event.listen is not allowed"},
        {R"({"op":"event.unlisten","event":"x","id":1})", {"event.listen"}, "operation event.unlisten is not allowed"},
        {R"({"op":"window.close"})", kEventsAllowed, "operation window.close is not allowed"},
        {R"({"op":"path.resolve","path":"/etc"})", kEventsAllowed, "operation path.resolve is not allowed"},
        // Listing an operation the framework does not offer admits nothing.
        {R"({"op":"window.close"})", {"window.close"}, "operation window.close is not allowed"},
        {R"({"op":"Invoke","cmd":"cmd_x"})", kEventsAllowed, "operation Invoke is not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto request = parse_bridge_request(c.message, c.allowed);
        ASSERT_FALSE(request.ok());
        EXPECT_EQ(request.error(), c.error);
    }
}

TEST(BridgeRequest, RejectsMalformedMessages) {
    struct Case {
        std::string message;
        std::string error;
    };
    // Anything that is not an object with a string `op` gets the generic text; once `op` is known,
    // the error names the field at fault.
    const std::vector<Case> cases = {
        {"", "malformed page message"},
        {"not json", "malformed page message"},
        {"[1,2]", "malformed page message"},
        {R"("invoke")", "malformed page message"},
        {R"({"cmd":"cmd_x"})", "malformed page message"},
        {R"({"op":5})", "malformed page message"},
        {R"({"op":"invoke"})", "invalid invoke message: cmd must be a string"},
        {R"({"op":"invoke","cmd":7})", "invalid invoke message: cmd must be a string"},
        {R"({"op":"invoke","cmd":"cmd_x","args":[1]})", "invalid args for command cmd_x: expected an object"},
        {R"({"op":"invoke","cmd":"cmd_x","args":"a"})", "invalid args for command cmd_x: expected an object"},
        {R"({"op":"event.listen","event":3})", "invalid event.listen message: event must be a string"},
        {R"({"op":"event.unlisten","event":"x"})", "invalid event.unlisten message: needs an event and a numeric id"},
        {R"({"op":"event.unlisten","event":"x","id":-1})",
         "invalid event.unlisten message: needs an event and a numeric id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto request = parse_bridge_request(c.message, kEventsAllowed);
        ASSERT_FALSE(request.ok());
        EXPECT_EQ(request.error(), c.error);
    }
}

// The whole message, its own braces included, may nest as deep as the JSON
// reader allows and no deeper; brackets inside strings are text, not nesting.
TEST(BridgeRequest, BoundsHowDeepAMessageNests) {
    // Builds an invoke whose `args` nests `args_depth` objects. For example, with 3 it gives
    // {"a":{"a":{"leaf":1}}}, and the outer message adds one more level, for 4 in total.
    const auto invoke_with = [](std::size_t args_depth, const std::string& leaf) {
        // args_depth levels of objects, the outermost being `args` itself.
        std::string args;
        for (std::size_t i = 1; i < args_depth; ++i) args += R"({"a":)";
        args += "{\"leaf\":" + leaf + "}";
        args += std::string(args_depth - 1, '}');
        return R"({"op":"invoke","cmd":"cmd_x","args":)" + args + "}";
    };
    // Because the message adds a level, `limit - 1` levels of `args` reach exactly `kMaxDepth`;
    // one more, or an array as the leaf, exceeds it.
    const std::size_t limit = support::json::kMaxDepth;
    // A JSON string full of brackets, with an escaped quote in the middle. If the reader ended the
    // string at the escaped quote, the braces after it would count as nesting.
    const std::string deep_text = "\"" + std::string(10'000, '[') + "\\\"" + std::string(10'000, '{') + "\"";
    struct Case {
        std::string name;
        std::string message;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"at the limit", invoke_with(limit - 1, "1"), true},
        {"one level more", invoke_with(limit, "1"), false},
        {"an array one level more", invoke_with(limit - 1, "[1]"), false},
        {"brackets inside a string", invoke_with(limit - 1, deep_text), true},
        {"50,000 levels of arrays",
         R"({"op":"invoke","cmd":"cmd_x","args":{"a":)" + std::string(50'000, '[') + std::string(50'000, ']') + "}}",
         false},
        {"50,000 open brackets, never closed", R"({"op":"invoke","cmd":"cmd_x","args":)" + std::string(50'000, '{'),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = parse_bridge_request(c.message, kEventsAllowed);
        if (c.admitted) {
            ASSERT_TRUE(request.ok()) << request.error();
            EXPECT_EQ(std::get<InvokeRequest>(request.value()).command, "cmd_x");
        } else {
            ASSERT_FALSE(request.ok());
            EXPECT_EQ(request.error(), "malformed page message");
        }
    }
}

TEST(BridgeAnswer, CarriesValuesAndErrorsExactlyInAsciiText) {
    // The values mix non-ASCII characters, U+2028, mixed array types and a large integer; each
    // must survive the round trip through `Json::parse` unchanged.
    Json value = {{"text", "ü€𝄞\u2028"}, {"list", {1, 2.5, nullptr, true}}, {"big", 9007199254740991LL}};
    std::string ok = answer_value(value);
    EXPECT_EQ(Json::parse(ok), (Json{{"ok", true}, {"value", value}}));

    std::string error = answer_error("Command cmd_nope not found");
    EXPECT_EQ(Json::parse(error), (Json{{"ok", false}, {"error", "Command cmd_nope not found"}}));

    // Pure ASCII, so the text is also safe as a script literal.
    for (unsigned char c : ok) EXPECT_LT(c, 0x80);
}

TEST(BridgeAnswer, InvalidUtf8DoesNotThrow) {
    std::string bad = "caf\xc3";
    // Text that is not valid UTF-8 must still give a parseable error answer with a non-empty
    // message instead of throwing.
    EXPECT_NO_THROW({
        auto text = answer_error(bad);
        EXPECT_FALSE(Json::parse(text)["error"].get<std::string>().empty());
    });
    EXPECT_NO_THROW(event_dispatch_script(bad, Json(bad)));
}

TEST(EventDispatchScript, PassesNameAndPayloadAsJsonLiterals) {
    // The name and payload are written as JSON literals, and the call runs only if
    // `window.__PELVANE__` exists.
    EXPECT_EQ(event_dispatch_script("idle:threshold", Json{{"idle_seconds", 300}}),
              R"(window.__PELVANE__ && window.__PELVANE__.__dispatch("idle:threshold", {"idle_seconds":300});)");
    // A quote in the name stays inside its string literal.
    EXPECT_EQ(event_dispatch_script("a\"b", nullptr),
              R"(window.__PELVANE__ && window.__PELVANE__.__dispatch("a\"b", null);)");
}

}  // namespace
