/*
 * Pins the JSON rules of the auth records: reading a user, a workspace and the three-element
 * profile triple, each with its refusal texts, and writing them with every key in field order and
 * absent values as null. Reads go through expect_reads, which compares either the decoded record
 * or the exact error description. Writes go through compact, which turns an encoding refusal into
 * a marker string.
 */
#include "auth/records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using auth::ProfileTriple;
namespace json = support::json;

state::UserProfile full_user() {
    return {"u-1", "ada@example.com", "Ada Lovelace", "https://img.example.com/a.png", "Europe/London"};
}

state::WorkspaceSummary full_workspace() { return {"w-1", "Analytical", "analytical", "admin", "pro"}; }

// Turns an encoding failure into a string that cannot match any expected JSON text, so the
// EXPECT_EQ fails and shows the error.
std::string compact(const nlohmann::ordered_json& value) {
    auto text = json::to_compact(value);
    return text ? *text : "<refused: " + text.error().text() + ">";
}

// Either the record that must come out, or the description of the refusal.
template <class T>
struct ReadCase {
    const char* text;
    std::optional<T> expected;
    // Compared only when expected is empty; cases that expect a record leave it empty.
    const char* refusal = "";
};

template <class T>
void expect_reads(const ReadCase<T>& c) {
    auto read = json::read<T>(std::string_view(c.text));
    if (c.expected) {
        // ASSERT returns only from this helper, so the caller's loop still goes on to the next
        // case.
        ASSERT_TRUE(read) << c.text << ": " << read.error().text();
        EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
        ASSERT_FALSE(read) << c.text;
        // Matches the exact refusal wording, not a prefix.
        EXPECT_EQ(read.error().description(), c.refusal) << c.text;
    }
}

TEST(UserProfileJson, ReadsByTheRecordRules) {
    // The expected result when optional keys are absent or null, or when unknown keys are present.
    const state::UserProfile minimal{"u-1", "ada@example.com", "Ada", std::nullopt, std::nullopt};
    // Key order in the input does not matter and unknown keys of any shape are skipped. Null for
    // an optional field reads as none. Null for a required field, a repeated key, a number where
    // text is expected, or an array instead of an object is refused.
    const ReadCase<state::UserProfile> cases[] = {
        {R"({"timezone":"Europe/London","full_name":"Ada Lovelace","avatar_url":"https://img.example.com/a.png",
            "email":"ada@example.com","id":"u-1"})",
         full_user()},
        {R"({"id":"u-1","email":"ada@example.com","full_name":"Ada","role":{"deep":[1,2,{"x":null}]},"age":3})",
         minimal},
        {R"({"id":"u-1","email":"ada@example.com","full_name":"Ada","avatar_url":null,"timezone":null})", minimal},
        {R"({"id":"u-1","full_name":"Ada"})", std::nullopt, "missing field `email`"},
        {R"({"id":"u-1","id":"u-2","email":"ada@example.com","full_name":"Ada"})", std::nullopt,
         "duplicate field `id`"},
        {R"({"id":"u-1","email":"ada@example.com","full_name":null})", std::nullopt,
         "invalid type: null, expected a string"},
        {R"({"id":7,"email":"ada@example.com","full_name":"Ada"})", std::nullopt,
         "invalid type: integer `7`, expected a string"},
        {R"({"id":"u-1","email":"ada@example.com","full_name":"Ada","timezone":3})", std::nullopt,
         "invalid type: integer `3`, expected a string"},
        {R"(["u-1"])", std::nullopt, "invalid type: sequence, expected struct UserProfile"},
    };
    for (const auto& c : cases) expect_reads(c);
}

TEST(WorkspaceSummaryJson, ReadsByTheRecordRules) {
    // The extra seats key is ignored and a missing plan reads as none; plan given twice is refused
    // even when the first value is null.
    const ReadCase<state::WorkspaceSummary> cases[] = {
        {R"({"plan":"pro","role":"admin","slug":"analytical","name":"Analytical","id":"w-1","seats":4})",
         full_workspace()},
        {R"({"id":"w-1","name":"A","slug":"a","role":"member"})",
         state::WorkspaceSummary{"w-1", "A", "a", "member", std::nullopt}},
        {R"({"id":"w-1","name":"A","slug":"a"})", std::nullopt, "missing field `role`"},
        {R"({"id":"w-1","name":"A","slug":"a","role":"member","plan":null,"plan":"pro"})", std::nullopt,
         "duplicate field `plan`"},
        {R"({"id":"w-1","name":"A","slug":true,"role":"member"})", std::nullopt,
         "invalid type: boolean `true`, expected a string"},
    };
    for (const auto& c : cases) expect_reads(c);
}

TEST(ProfileTripleJson, ReadsOnlyAnArrayOfThreeWithNothingAfterIt) {
    const char* user = R"({"id":"u-1","email":"ada@example.com","full_name":"Ada"})";
    // Built at run time, and it must outlive the cases, which keep only its c_str().
    const std::string with_user = std::string("[") + user + ",null,null]";
    const state::UserProfile ada{"u-1", "ada@example.com", "Ada", std::nullopt, std::nullopt};
    // Whitespace around and between elements is accepted. The length must be exactly 3, and an
    // object with matching keys is refused. Each element follows its own record rules, so an
    // incomplete workspace fails on its first missing field.
    const ReadCase<ProfileTriple> cases[] = {
        {"[null,null,null]", ProfileTriple{}},
        {"  \n[ null ,\n\tnull , \"dev-1\" ]\n ", ProfileTriple{std::nullopt, std::nullopt, "dev-1"}},
        {with_user.c_str(), ProfileTriple{ada, std::nullopt, std::nullopt}},
        {"[null,null]", std::nullopt, "invalid length 2, expected a tuple of size 3"},
        {"[null,null,null,null]", std::nullopt, "invalid length 4, expected a tuple of size 3"},
        {R"({"user":null,"workspace":null,"device_id":null})", std::nullopt,
         "invalid type: map, expected a tuple of size 3"},
        {"[null,null,7]", std::nullopt, "invalid type: integer `7`, expected a string"},
        {R"([null,{"id":"w-1"},null])", std::nullopt, "missing field `name`"},
    };
    for (const auto& c : cases) expect_reads(c);

    // Trailing text, a second value, a list without brackets, and empty input must all fail; only
    // the failure is checked here, not its wording.
    for (const char* text : {"[null,null,null] x", "[null,null,null][]", "null,null,null", ""}) {
        EXPECT_FALSE(json::read<ProfileTriple>(std::string_view(text))) << text;
    }
}

// Output is compact and keeps the struct's field order rather than sorting. Every absent optional
// is written as null.
TEST(RecordJson, WritesEveryKeyInFieldOrderWithNoneAsNull) {
    EXPECT_EQ(compact(auth::to_ordered_json(full_user())),
              R"({"id":"u-1","email":"ada@example.com","full_name":"Ada Lovelace",)"
              R"("avatar_url":"https://img.example.com/a.png","timezone":"Europe/London"})");
    EXPECT_EQ(compact(auth::to_ordered_json(state::UserProfile{"u", "e", "n", std::nullopt, std::nullopt})),
              R"({"id":"u","email":"e","full_name":"n","avatar_url":null,"timezone":null})");
    EXPECT_EQ(compact(auth::to_ordered_json(full_workspace())),
              R"({"id":"w-1","name":"Analytical","slug":"analytical","role":"admin","plan":"pro"})");
    EXPECT_EQ(compact(auth::to_ordered_json(state::WorkspaceSummary{"w", "n", "s", "r", std::nullopt})),
              R"({"id":"w","name":"n","slug":"s","role":"r","plan":null})");
}

TEST(AuthStateJson, HasTheFiveKeysInOrder) {
    // A default state writes all five keys as null rather than leaving them out.
    EXPECT_EQ(compact(auth::to_ordered_json(state::AuthState{})),
              R"({"access_token":null,"refresh_token":null,"user":null,"workspace":null,"device_id":null})");

    const state::AuthState full{"acc", "ref", full_user(), full_workspace(), "dev-1"};
    EXPECT_EQ(compact(auth::to_ordered_json(full)),
              R"({"access_token":"acc","refresh_token":"ref",)"
              R"("user":{"id":"u-1","email":"ada@example.com","full_name":"Ada Lovelace",)"
              R"("avatar_url":"https://img.example.com/a.png","timezone":"Europe/London"},)"
              R"("workspace":{"id":"w-1","name":"Analytical","slug":"analytical","role":"admin","plan":"pro"},)"
              R"("device_id":"dev-1"})");
}

TEST(AuthStateJson, EscapesOnlyQuotesBackslashesAndControlCharacters) {
    state::AuthState state;
    state.device_id = "q\" b\\ n\n t\t c\x01 s/ \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f";
    EXPECT_EQ(compact(auth::to_ordered_json(state)),
              "{\"access_token\":null,\"refresh_token\":null,\"user\":null,\"workspace\":null,"
              "\"device_id\":\"q\\\" b\\\\ n\\n t\\t c\\u0001 s/ \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"}");
}

TEST(ProfileTripleJson, WritesThreeElementsCompact) {
    // The triple is an array, so each position carries the meaning: user, then workspace, then
    // device id.
    EXPECT_EQ(compact(auth::to_ordered_json(ProfileTriple{})), "[null,null,null]");
    EXPECT_EQ(compact(auth::to_ordered_json(ProfileTriple{std::nullopt, full_workspace(), "dev-1"})),
              R"([null,{"id":"w-1","name":"Analytical","slug":"analytical","role":"admin","plan":"pro"},"dev-1"])");
}

}  // namespace
