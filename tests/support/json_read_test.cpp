/*
 * Tests the support::json reader. js::read<T> fills a record through its json_fields overload,
 * which names each key as required or optional; on failure it gives one Error whose text() is a
 * description followed by "at line L column C", in serde_json's wording. Nested records,
 * optionals, tuples and vectors all read through the same path, so a fault deep inside refuses the
 * whole outer value. js::parse exposes the underlying Document and Value tree, and to_compact with
 * or_null covers writing.
 */
#include "support/json_read.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

namespace js = support::json;
using nlohmann::json;
using nlohmann::ordered_json;

// Records shaped like the ones the agent reads from the server and the profile file.

struct StartedSession {
    std::string id;
    std::string started_at;
};

// The name given to f.name appears in "expected struct StartedSession" refusals. The third
// argument to required is a second accepted spelling of the key; the refusals below name the field
// by the first spelling.
void json_fields(js::Fields& f, StartedSession& s) {
    f.name("StartedSession");
    f.required("id", s.id);
    f.required("startedAt", s.started_at, "started_at");
}

struct UserProfile {
    std::string id;
    std::string email;
    std::string full_name;
    std::optional<std::string> avatar_url;
    std::optional<std::string> timezone;
};

// Absent and null optional fields both read as none, but a present value of the wrong type still
// refuses the record, as "plan":7 does further down.
void json_fields(js::Fields& f, UserProfile& u) {
    f.name("UserProfile");
    f.required("id", u.id);
    f.required("email", u.email);
    f.required("full_name", u.full_name);
    f.optional("avatar_url", u.avatar_url);
    f.optional("timezone", u.timezone);
}

struct WorkspaceSummary {
    std::string id;
    std::string name;
    std::string slug;
    std::string role;
    std::optional<std::string> plan = "stale";  // absent must still give none
};

void json_fields(js::Fields& f, WorkspaceSummary& w) {
    f.name("WorkspaceSummary");
    f.required("id", w.id);
    f.required("name", w.name);
    f.required("slug", w.slug);
    f.required("role", w.role);
    f.optional("plan", w.plan);
}

struct LoginResponse {
    std::string access_token;
    std::string refresh_token;
    UserProfile user;
    std::optional<WorkspaceSummary> workspace;
};

// user is read through its own json_fields, so its faults keep their own positions; workspace is
// an optional record, accepting null or absence but refusing a string.
void json_fields(js::Fields& f, LoginResponse& r) {
    f.name("LoginResponse");
    f.required("access_token", r.access_token);
    f.required("refresh_token", r.refresh_token);
    f.required("user", r.user);
    f.optional("workspace", r.workspace);
}

struct ErrorBody {
    std::optional<std::string> message;
};

void json_fields(js::Fields& f, ErrorBody& e) {
    f.name("ApiErrorBody");
    f.optional("message", e.message);
}

// A template so that the same wrapper reads typed data and untyped nlohmann json; with every field
// optional, {"success":true} alone reads.
template <class T>
struct Envelope {
    std::optional<bool> success;
    std::optional<T> data;
    std::optional<ErrorBody> error;
};

template <class T>
void json_fields(js::Fields& f, Envelope<T>& e) {
    f.name("ApiEnvelope");
    f.optional("success", e.success);
    f.optional("data", e.data);
    f.optional("error", e.error);
}

using ProfileTriple =
    std::tuple<std::optional<UserProfile>, std::optional<WorkspaceSummary>, std::optional<std::string>>;

// The refusal's full text, or "ok" when the text was read.
template <class T>
std::string refusal(std::string_view text) {
    // r converts to true on success; otherwise error().text() is the full message with its
    // position, which the cases compare whole.
    auto r = js::read<T>(text);
    return r ? "ok" : r.error().text();
}

struct RefusalCase {
    const char* text;
    const char* expected;
};

template <class T>
void expect_refusals(const std::vector<RefusalCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(refusal<T>(c.text), c.expected);
    }
}

// Only UserProfile's three required fields; reused as the first element of the profile triple.
constexpr const char* kUser = R"({"id":"u1","email":"a@b.c","full_name":"Ann Lee"})";

// Every text must give the same LoginResponse. The third repeats unknown keys ("s" three times),
// which must not count as duplicates, and holds an unknown "o" whose own "access_token":5 is
// skipped rather than checked against the named field.
TEST(ReadRecord, KeysInAnyOrderUnknownKeysOfEveryKindSkipped) {
    const char* texts[] = {
        R"({"access_token":"A","refresh_token":"R","user":{"id":"u1","email":"a@b.c","full_name":"Ann Lee"}})",
        R"({"user":{"full_name":"Ann Lee","email":"a@b.c","id":"u1"},"refresh_token":"R","access_token":"A"})",
        // Unknown keys of every JSON type, repeated, nested, and one whose nesting would
        // refuse a named field of the same shape.
        R"({"n":null,"t":true,"f":false,"i":-3,"u":18446744073709551615,"x":1.5e300,"s":"str",
            "a":[1,[2,[3]],{"k":"v"}],"o":{"access_token":5,"o":{"o":{}}},"s":"again","s":null,
            "access_token":"A","refresh_token":"R",
            "user":{"role":"admin","id":"u1","email":"a@b.c","full_name":"Ann Lee","id2":[]}})",
        // White space of every kind around and between tokens.
        " \t\r\n{ \"access_token\" : \"A\" ,\n\"refresh_token\":\"R\",\"user\"\t:\r\n"
        "{\"id\":\"u1\",\"email\":\"a@b.c\",\"full_name\":\"Ann Lee\"} }\n\t ",
        // Keys spelled with escapes name the same field.
        R"({"\u0061ccess_token":"A","refresh_token":"R","user":{"id":"u1","email":"a@b.c","full\u005fname":"Ann Lee"}})",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        auto r = js::read<LoginResponse>(text);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->access_token, "A");
        EXPECT_EQ(r->refresh_token, "R");
        EXPECT_EQ(r->user.id, "u1");
        EXPECT_EQ(r->user.email, "a@b.c");
        EXPECT_EQ(r->user.full_name, "Ann Lee");
        // avatar_url and workspace are absent from every text, so both must come out as none.
        EXPECT_FALSE(r->user.avatar_url);
        EXPECT_FALSE(r->workspace);
    }
}

// An empty string is a present value, unlike null or absence; the "stale" default on plan shows
// the reader clears the field rather than leaving it.
TEST(ReadRecord, OptionalFieldAbsentOrNullIsNone) {
    struct Case {
        const char* workspace;
        std::optional<std::string> plan;
    };
    const Case cases[] = {
        {R"({"id":"w","name":"N","slug":"s","role":"r"})", std::nullopt},
        {R"({"id":"w","name":"N","slug":"s","role":"r","plan":null})", std::nullopt},
        {R"({"plan":"pro","id":"w","name":"N","slug":"s","role":"r"})", "pro"},
        {R"({"id":"w","name":"N","slug":"s","role":"r","plan":""})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workspace);
        auto w = js::read<WorkspaceSummary>(c.workspace);
        ASSERT_TRUE(w) << w.error().text();
        EXPECT_EQ(w->plan, c.plan);
    }

    // "workspace":null comes before the required keys, so a null optional record reads as none
    // wherever it stands.
    auto r = js::read<LoginResponse>(std::string(R"({"workspace":null,"access_token":"A","refresh_token":"R","user":)") +
                                     R"({"id":"u","email":"e","full_name":"F","avatar_url":"http://x/a.png","timezone":null}})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->workspace);
    EXPECT_EQ(r->user.avatar_url, "http://x/a.png");
    EXPECT_FALSE(r->user.timezone);
}

// Either spelling fills started_at. A duplicate is reported at the closing quote of the second
// key: in the first case "started_at" spans columns 27 to 38, and when both are spelled started_at
// the second key ends one column later, at 39.
TEST(ReadRecord, StartedAtAcceptsEitherSpellingButNotBoth) {
    for (const char* text : {R"({"id":"s1","startedAt":"2024-01-01T00:00:00Z"})",
                             R"({"started_at":"2024-01-01T00:00:00Z","id":"s1"})"}) {
        SCOPED_TRACE(text);
        auto s = js::read<StartedSession>(text);
        ASSERT_TRUE(s) << s.error().text();
        EXPECT_EQ(s->id, "s1");
        EXPECT_EQ(s->started_at, "2024-01-01T00:00:00Z");
    }
    // Whichever spelling comes second, the refusal names the field by its key.
    expect_refusals<StartedSession>({
        {R"({"id":"a","startedAt":"t","started_at":"u"})", "duplicate field `startedAt` at line 1 column 38"},
        {R"({"id":"a","started_at":"t","startedAt":"u"})", "duplicate field `startedAt` at line 1 column 38"},
        {R"({"id":"a","started_at":"t","started_at":"u"})", "duplicate field `startedAt` at line 1 column 39"},
    });
}

TEST(ReadRecord, RefusalsNameTheFaultAndWhereItWasNoticed) {
    expect_refusals<StartedSession>({
        // Missing: noticed at the end of the object.
        {R"({"id":"s1"})", "missing field `startedAt` at line 1 column 11"},
        {R"({"startedAt":"t"})", "missing field `id` at line 1 column 17"},
        {"{\n  \"other\": 1\n}", "missing field `id` at line 3 column 1"},
        // Repeated: noticed at the second key, also when spelled with an escape.
        {R"({"id":"a","id":"b","startedAt":"t"})", "duplicate field `id` at line 1 column 14"},
        {R"({"id":"a","\u0069d":"b","startedAt":"t"})", "duplicate field `id` at line 1 column 19"},
        // Wrong JSON type: noticed at the value.
        {R"({"id":5,"startedAt":"t"})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        {R"({"id":-5,"startedAt":"t"})", "invalid type: integer `-5`, expected a string at line 1 column 8"},
        {R"({"id":1.5,"startedAt":"t"})", "invalid type: floating point `1.5`, expected a string at line 1 column 9"},
        {R"({"id":null,"startedAt":"t"})", "invalid type: null, expected a string at line 1 column 10"},
        {R"({"id":true,"startedAt":"t"})", "invalid type: boolean `true`, expected a string at line 1 column 10"},
        {R"({"id":{},"startedAt":"t"})", "invalid type: map, expected a string at line 1 column 7"},
        {R"({"id":"a","startedAt":["t"]})", "invalid type: sequence, expected a string at line 1 column 23"},
        // The first fault in document order wins.
        {R"({"startedAt":5,"id":6})", "invalid type: integer `5`, expected a string at line 1 column 14"},
        {R"({"id":5,"id":"a"})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        // Not an object at all.
        {R"(["a","t"])", "invalid type: sequence, expected struct StartedSession at line 1 column 1"},
        {R"("x\"y")", "invalid type: string \"x\\\"y\", expected struct StartedSession at line 1 column 6"},
        {"null", "invalid type: null, expected struct StartedSession at line 1 column 4"},
    });
}

// Positions stay absolute inside the nested record. head is 47 characters, so the user value
// starts at column 48; the short user object's closing brace, where the missing email is noticed,
// lands at 73, and null spanning 48 to 51 is reported at 51.
TEST(ReadRecord, RefusedMemberRefusesTheRecordThatHoldsIt) {
    const std::string head = R"({"access_token":"a","refresh_token":"r","user":)";
    const std::string user = R"({"id":"u","email":"e","full_name":"F"})";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {head + R"({"id":"u","full_name":"F"}})", "missing field `email` at line 1 column 73"},
        {head + user + R"(,"workspace":"w"})",
         "invalid type: string \"w\", expected struct WorkspaceSummary at line 1 column 101"},
        {head + user + R"(,"workspace":{"id":"w","name":"n","slug":"s","role":"r","plan":7}})",
         "invalid type: integer `7`, expected a string at line 1 column 149"},
        {head + R"(null})", "invalid type: null, expected struct UserProfile at line 1 column 51"},
        {R"({"access_token":"a","user":)" + user + "}", "missing field `refresh_token` at line 1 column 66"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(refusal<LoginResponse>(text), expected);
    }
}

// success false is a value read, not a refusal, and the absent error reads as none.
TEST(ReadRecord, EnvelopeAroundTypedAndUntypedData) {
    auto typed = js::read<Envelope<StartedSession>>(R"({"success":false,"data":{"id":"s","startedAt":"t"}})");
    ASSERT_TRUE(typed) << typed.error().text();
    EXPECT_EQ(typed->success, false);
    ASSERT_TRUE(typed->data);
    EXPECT_EQ(typed->data->id, "s");
    EXPECT_FALSE(typed->error);

    // Untyped data is a result whatever it holds, except null.
    struct UntypedCase {
        const char* text;
        std::optional<json> data;
    };
    const UntypedCase untyped[] = {
        {R"({"data":null})", std::nullopt},
        {R"({"success":true})", std::nullopt},
        {R"({"data":0})", json(0)},
        {R"({"data":false})", json(false)},
        {R"({"data":{}})", json::object()},
        {R"({"data":[]})", json::array()},
        {R"({"data":{"z":[1,"two",null],"a":{"b":2.5}}})", json::parse(R"({"z":[1,"two",null],"a":{"b":2.5}})")},
    };
    for (const auto& c : untyped) {
        SCOPED_TRACE(c.text);
        auto e = js::read<Envelope<json>>(c.text);
        ASSERT_TRUE(e) << e.error().text();
        EXPECT_EQ(e->data, c.data);
    }

    // An empty text has no character, hence column 0. The trailing second object is noticed at its
    // brace, column 12, after the 10-character first object and a space. A repeated data key
    // refuses even when the repeat is null.
    expect_refusals<Envelope<StartedSession>>({
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"data":1} {"data":2})", "trailing characters at line 1 column 12"},
        {R"({"success":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
        {R"({"error":"boom"})", "invalid type: string \"boom\", expected struct ApiErrorBody at line 1 column 15"},
        {R"({"error":{"message":5}})", "invalid type: integer `5`, expected a string at line 1 column 21"},
        {R"({"data":{"id":"a"}})", "missing field `startedAt` at line 1 column 18"},
        {R"({"data":{"id":"a","startedAt":"t"},"data":null})", "duplicate field `data` at line 1 column 41"},
        {R"([true,null,null])", "invalid type: sequence, expected struct ApiEnvelope at line 1 column 1"},
    });
}

// ProfileTriple reads from a JSON array of exactly three elements, each optional. A length fault
// is noticed at the closing bracket, after counting, so "[null,null]" refuses at column 11 and
// "[]" at 2, and the message gives the count found.
TEST(ReadRecord, ProfileTripleNeedsExactlyThreeElements) {
    auto full = js::read<ProfileTriple>(std::string("[") + kUser + R"(,{"id":"w","name":"N","slug":"s","role":"r","plan":null},"dev-1"])");
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(std::get<0>(*full)->full_name, "Ann Lee");
    EXPECT_EQ(std::get<1>(*full)->slug, "s");
    EXPECT_EQ(std::get<2>(*full), "dev-1");

    // Whitespace and line breaks between elements are accepted, and null elements give none.
    auto spaced = js::read<ProfileTriple>(" [\n  null ,\n  null ,\n  \"d\"\n]\n");
    ASSERT_TRUE(spaced) << spaced.error().text();
    EXPECT_FALSE(std::get<0>(*spaced));
    EXPECT_FALSE(std::get<1>(*spaced));
    EXPECT_EQ(std::get<2>(*spaced), "d");

    expect_refusals<ProfileTriple>({
        {"[null,null,null]", "ok"},
        {"[null,null]", "invalid length 2, expected a tuple of size 3 at line 1 column 11"},
        {"[null,null,null,null]", "invalid length 4, expected a tuple of size 3 at line 1 column 21"},
        {"[]", "invalid length 0, expected a tuple of size 3 at line 1 column 2"},
        {"{}", "invalid type: map, expected a tuple of size 3 at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected a tuple of size 3 at line 1 column 3"},
        {R"([{"id":"u"},null,null])", "missing field `email` at line 1 column 11"},
        {"[null,null,5]", "invalid type: integer `5`, expected a string at line 1 column 12"},
        {"[null,null,null] x", "trailing characters at line 1 column 18"},
        {"[null,null,null", "EOF while parsing a list at line 1 column 15"},
    });
}

// A vector has no partial result: its first bad element refuses all of it. In the last case the
// second element {"id":"b"} spans columns 29 to 38, so its missing field is reported at 38.
TEST(ReadRecord, SequencesRefuseAsAWhole) {
    auto ok = js::read<std::vector<std::string>>(R"(["a","","c"])");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*ok, (std::vector<std::string>{"a", "", "c"}));
    auto empty = js::read<std::vector<StartedSession>>("[]");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    expect_refusals<std::vector<std::string>>({
        {R"(["a",1])", "invalid type: integer `1`, expected a string at line 1 column 6"},
        {R"(["a",null])", "invalid type: null, expected a string at line 1 column 9"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
    });
    expect_refusals<std::vector<StartedSession>>({
        {R"([{"id":"a","startedAt":"t"},{"id":"b"}])", "missing field `startedAt` at line 1 column 38"},
    });
}

// How a scalar type reads a text: "ok <value as compact JSON>" or the refusal.
template <class T>
std::string outcome(std::string_view text) {
    // On success the value goes back through nlohmann json and dump(), so a double prints as 5.0
    // and an integer without a fraction.
    auto r = js::read<T>(text);
    return r ? "ok " + json(*r).dump() : r.error().text();
}

TEST(ReadScalar, NumbersKeepTheirRangeAndIntegersRefuseFloats) {
    struct Case {
        const char* text;
        // Picks the target type for each row, so one table covers every scalar type.
        std::string (*read)(std::string_view);
        const char* expected;
    };
    const Case cases[] = {
        {"-9223372036854775808", outcome<std::int64_t>, "ok -9223372036854775808"},
        {"9223372036854775807", outcome<std::int64_t>, "ok 9223372036854775807"},
        {"9223372036854775808", outcome<std::int64_t>,
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {"1.0", outcome<std::int64_t>, "invalid type: floating point `1.0`, expected i64 at line 1 column 3"},
        {"1e2", outcome<std::int64_t>, "invalid type: floating point `100.0`, expected i64 at line 1 column 3"},
        {"\"5\"", outcome<std::int64_t>, "invalid type: string \"5\", expected i64 at line 1 column 3"},
        {R"("a\u0000\n")", outcome<std::int64_t>, "invalid type: string \"a\\u{0}\\n\", expected i64 at line 1 column 11"},
        {"-0", outcome<std::int64_t>, "ok 0"},
        {"18446744073709551615", outcome<std::uint64_t>, "ok 18446744073709551615"},
        {"0", outcome<std::uint64_t>, "ok 0"},
        {"-1", outcome<std::uint64_t>, "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        // Past 64 bits the parser only has a float to offer.
        {"18446744073709551616", outcome<std::uint64_t>,
         "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20"},
        {"2147483647", outcome<std::int32_t>, "ok 2147483647"},
        {"2147483648", outcome<std::int32_t>, "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
        {"-2147483649", outcome<std::int32_t>, "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
        {"65536", outcome<std::uint16_t>, "invalid value: integer `65536`, expected u16 at line 1 column 5"},
        {"5", outcome<double>, "ok 5.0"},
        {"-18446744073709551615", outcome<double>, "ok -1.8446744073709552e+19"},
        {"-2.5e3", outcome<double>, "ok -2500.0"},
        {"\"1\"", outcome<double>, "invalid type: string \"1\", expected f64 at line 1 column 3"},
        {"1e400", outcome<double>, "number overflow parsing '1e400' at line 1 column 5"},
        {"true", outcome<bool>, "ok true"},
        {"1", outcome<bool>, "invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {" 12 ", outcome<std::int64_t>, "ok 12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.read(c.text), c.expected);
    }
}

TEST(ReadScalar, StringsAreDecoded) {
    // Decoding gives 16 bytes: eight ASCII characters including the unescaped quote, backslash,
    // slash and newline, two for é, four for the surrogate pair's emoji, the NUL and z; the
    // explicit length is needed because the embedded NUL would otherwise end the std::string.
    auto s = js::read<std::string>(R"("a\"b\\c\/d\n\u00e9\ud83d\ude00\u0000z")");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, std::string("a\"b\\c/d\n\xC3\xA9\xF0\x9F\x98\x80\0z", 16));
}

TEST(Parse, SyntaxFaultsGiveTheirPosition) {
    struct Case {
        const char* text;
        const char* description;  // null where nlohmann's own wording is passed on
        js::Position where;
    };
    // An empty text gives column 0; trailing text is noticed at its first character ("01" at 2,
    // after the valid 0); a byte-order mark is refused at column 1 rather than skipped.
    const Case cases[] = {
        {"", "EOF while parsing a value", {1, 0}},
        {"  \n  ", "EOF while parsing a value", {2, 2}},
        {"{\"a\":1", "EOF while parsing an object", {1, 6}},
        {"{\"a\":", "EOF while parsing an object", {1, 5}},
        {"[1,2", "EOF while parsing a list", {1, 4}},
        {"\"abc", "EOF while parsing a string", {1, 4}},
        {"tru", "EOF while parsing a value", {1, 3}},
        {"{} x", "trailing characters", {1, 4}},
        {"1 2", "trailing characters", {1, 3}},
        {"01", "trailing characters", {1, 2}},
        {"{\"a\":1}\n{\"b\":2}", "trailing characters", {2, 1}},
        {"null\n\xff", "trailing characters", {2, 1}},
        {"\xEF\xBB\xBF{}", "expected value", {1, 1}},
        {"\"\xff\"", "invalid string: ill-formed UTF-8 byte", {1, 2}},
        {"[\"ok\",\n \"\xc0\xaf\"]", "invalid string: ill-formed UTF-8 byte", {2, 3}},
        {"\"\xed\xa0\x80\"", "invalid string: ill-formed UTF-8 byte", {1, 3}},
        {"\xff", "invalid literal", {1, 1}},
        {"[1,]", nullptr, {1, 4}},
        {"{1:2}", nullptr, {1, 2}},
        {"{'a':1}", nullptr, {1, 2}},
        {"{\"a\" 1}", nullptr, {1, 6}},
        {"[1 2]", nullptr, {1, 4}},
        {"// note\n{}", nullptr, {1, 1}},
        {"NaN", nullptr, {1, 1}},
        {"\"\\ud800\"", nullptr, {1, 8}},
        {"\"tab\there\"", nullptr, {1, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto d = js::parse(c.text);
        ASSERT_FALSE(d);
        const js::Error& e = d.error();
        // Where the description is null only the position is pinned, so the wording may change
        // without failing the test.
        if (c.description != nullptr) {
            EXPECT_EQ(e.description(), c.description);
        }
        EXPECT_FALSE(e.description().empty());
        EXPECT_EQ(e.position().line, c.where.line);
        EXPECT_EQ(e.position().column, c.where.column);
        EXPECT_EQ(e.text(), e.description() + " at line " + std::to_string(c.where.line) + " column " +
                                std::to_string(c.where.column));
        // The text goes into JSON answers, so the offending bytes must not be echoed into it.
        for (const char ch : e.text()) EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
    }
}

// The 129th bracket sits at column 129 whether the text closes or runs on to 100,000 brackets, so
// the limit is 128 levels and reading stops at the first level past it. Each {"a": is five
// characters, so 128 of them fill 640 columns and the refusal at 641 is the next object's brace.
TEST(Parse, DepthIsBoundedSoHostileNestingFailsCleanly) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(js::read<json>(nested(js::kMaxDepth)));
    EXPECT_EQ(refusal<json>(nested(js::kMaxDepth + 1)), "recursion limit exceeded at line 1 column 129");
    EXPECT_EQ(refusal<json>(std::string(100'000, '[')), "recursion limit exceeded at line 1 column 129");

    std::string objects;
    for (int i = 0; i < 100'000; ++i) objects += "{\"a\":";
    EXPECT_EQ(refusal<json>(objects), "recursion limit exceeded at line 1 column 641");

    // Also where the record would have skipped the value.
    const std::string skipped = R"({"id":"a","startedAt":"t","x":)" + std::string(100'000, '[');
    // The prefix is 30 characters, so brackets start at column 31 and the 128th is at 158; with
    // the enclosing object counted as one level, that bracket is the 129th.
    EXPECT_EQ(refusal<StartedSession>(skipped), "recursion limit exceeded at line 1 column 158");
}

TEST(ReadUntyped, KeepsEveryValueAndTheLastOfRepeatedKeys) {
    const char* texts[] = {
        R"({"s":"\u00e9\n","i":-7,"u":18446744073709551615,"f":0.1,"b":[true,false,null],"o":{"e":{},"a":[]}})",
        "[1, 2.0, -3, \"x\", [[[]]]]",
        "\"just a string\"",
        "0",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // Comparing with nlohmann's own parse both by value and by dump() checks that nothing is
        // dropped or retyped.
        auto ours = js::read<json>(text);
        ASSERT_TRUE(ours) << ours.error().text();
        const json theirs = json::parse(text);
        EXPECT_EQ(*ours, theirs);
        EXPECT_EQ(ours->dump(), theirs.dump());  // integers stay integers, floats floats
    }

    // Plain json sorts its keys, giving a before b with b's last value 3; ordered_json keeps b at
    // its first place but still with the last value.
    const char* repeated = R"({"b":1,"a":2,"b":3})";
    EXPECT_EQ(js::read<json>(repeated)->dump(), R"({"a":2,"b":3})");
    EXPECT_EQ(js::read<ordered_json>(repeated)->dump(), R"({"b":3,"a":2})");
}

// The workspace answer is passed on untyped; one with very many keys must
// come out whole, in the server's order, with repeated keys (early ones and
// ones far into the object) where they first stood and with their last value.
TEST(ReadUntyped, AnAnswerOfAHundredThousandKeysComesOutWholeInOrder) {
    constexpr std::size_t kKeys = 100'000;
    std::string data = "{";
    for (std::size_t i = 0; i < kKeys; ++i) data += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    data += R"("k3":"again","k99998":{"last":true},"k3":"third",)";
    data += R"("projects":[{"id":"p-1","name":"A","x":1,"name":"B"}]})";
    const std::string text = R"({"success":true,"data":)" + data + "}";

    auto ours = js::read<ordered_json>(text);
    ASSERT_TRUE(ours) << ours.error().text();
    const auto& got = ours->at("data");
    // 100,000 distinct keys plus projects; the repeats of k3 and k99998 replace values in place,
    // so the size is kKeys + 1.
    ASSERT_EQ(got.size(), kKeys + 1);
    const auto& members = got.get_ref<const ordered_json::object_t&>();
    const auto key_at = [&](std::size_t i) { return (members.begin() + static_cast<std::ptrdiff_t>(i))->first; };
    EXPECT_EQ(key_at(0), "k0");
    EXPECT_EQ(got.at("k3"), "third");
    EXPECT_EQ(key_at(3), "k3");
    EXPECT_EQ(got.at("k99998"), (ordered_json{{"last", true}}));
    EXPECT_EQ(key_at(99'998), "k99998");
    EXPECT_EQ(got.at("k99999"), 99'999);
    EXPECT_EQ(key_at(kKeys), "projects");
    // The repeated name inside projects behaves as at the top level: first place, last value B.
    EXPECT_EQ(got.at("projects").dump(), R"([{"id":"p-1","name":"B","x":1}])");
    for (std::size_t i = 0; i < kKeys; ++i) {
        if (key_at(i) != "k" + std::to_string(i)) {
            ADD_FAILURE() << "key " << i << " is " << key_at(i);
            break;
        }
    }
    // The same values as nlohmann's own reader finds (whose ordered objects
    // would take minutes here, walking their keys on every insert).
    EXPECT_EQ(json::parse(ours->dump()), json::parse(text));
}

TEST(Document, ValuesSurviveAMoveAndNameTheirPlace) {
    auto parsed = js::parse("{\"k\":[10,\"x\"],\n\"k\":null}");
    ASSERT_TRUE(parsed);
    js::Document doc = std::move(parsed.value());
    const js::Value root = doc.root();
    js::Document moved = std::move(doc);

    EXPECT_EQ(root.kind(), js::Kind::Object);
    EXPECT_EQ(root.size(), 2u);
    EXPECT_EQ(root.end_position().line, 2u);
    EXPECT_EQ(root.end_position().column, 9u);
    const auto k = root.find("k");  // the first of repeated keys
    ASSERT_TRUE(k);
    EXPECT_EQ(k->kind(), js::Kind::Array);
    EXPECT_EQ(k->position().column, 6u);
    std::vector<std::string> seen;
    for (const js::Value& e : k->elements()) seen.push_back(js::read<json>(e)->dump());
    EXPECT_EQ(seen, (std::vector<std::string>{"10", "\"x\""}));
    EXPECT_FALSE(root.find("missing"));
    // A Value that is not an object finds nothing and has empty members.
    EXPECT_FALSE(k->find("k"));
    EXPECT_TRUE(k->members().begin() == k->members().end());
}

// Without a position, text() is the description alone.
TEST(Error, TextAddsThePositionOnlyWhenThereIsOne) {
    EXPECT_EQ(js::Error("missing field `id`", {1, 27}).text(), "missing field `id` at line 1 column 27");
    EXPECT_EQ(js::Error("missing field `id`", {1, 27}).description(), "missing field `id`");
    EXPECT_EQ(js::Error("invalid UTF-8 byte").text(), "invalid UTF-8 byte");
}

// or_null gives JSON null for an empty optional and the value otherwise. to_compact keeps
// ordered_json's insertion order, while plain json sorts its keys, so the body comes out duration,
// idle, stopped; a float with no fraction stays 1.0.
TEST(ToCompact, RecordsKeepFieldOrderBodiesSortKeys) {
    ordered_json record;
    record["session_id"] = js::or_null(std::optional<std::string>{});
    record["local_id"] = js::or_null(std::optional<std::string>{"l-1"});
    record["running"] = true;
    record["idle_seconds_accumulated"] = -1;
    record["user"] = ordered_json{{"id", "u"}, {"avatar_url", nullptr}};
    EXPECT_EQ(js::to_compact(record).value(),
              R"({"session_id":null,"local_id":"l-1","running":true,"idle_seconds_accumulated":-1,)"
              R"("user":{"id":"u","avatar_url":null}})");

    json body;
    body["stopped_at"] = "t";
    body["idle_seconds"] = 0;
    body["duration_seconds"] = js::or_null<json>(std::optional<std::int64_t>{});
    EXPECT_EQ(js::to_compact(body).value(), R"({"duration_seconds":null,"idle_seconds":0,"stopped_at":"t"})");

    EXPECT_EQ(js::to_compact(ordered_json::array({nullptr, nullptr, nullptr})).value(), "[null,null,null]");
    EXPECT_EQ(js::to_compact(json(1.0)).value(), "1.0");
}

// Only quote, backslash and characters below 0x20 are escaped; slash, DEL and multi-byte UTF-8
// pass through as raw bytes.
TEST(ToCompact, EscapesOnlyQuoteBackslashAndControlCharacters) {
    const std::string text = "q\"b\\s/n\nt\t\x01\x1f\x7f\xC3\xA9\xF0\x9F\x98\x80";
    EXPECT_EQ(js::to_compact(json(text)).value(), "\"q\\\"b\\\\s/n\\nt\\t\\u0001\\u001f\x7f\xC3\xA9\xF0\x9F\x98\x80\"");
    // What is written reads back the same.
    EXPECT_EQ(js::read<std::string>(js::to_compact(json(text)).value()).value(), text);
}

TEST(ToCompact, RefusesTextThatIsNotUtf8) {
    auto out = js::to_compact(ordered_json{{"title", "bad \xff byte"}});
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().text().find("UTF-8"), std::string::npos);
    EXPECT_EQ(out.error().position().line, 0u);
}

}  // namespace
