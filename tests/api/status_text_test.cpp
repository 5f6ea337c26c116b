/*
 * Checks the mapping from HTTP status codes to reason phrases, and the fixed text of each ApiError
 * case. status_text joins the code, a blank and the phrase from reason_phrase, or "<unknown status
 * code>" when there is none. ApiError::text prefixes each kind with its own label, and the Json
 * case appends the position as "at line L column C".
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "api/error.hpp"

namespace {

struct StatusCase {
    std::uint16_t status;
    const char* text;
};

// Unassigned codes inside known ranges, such as 306, 419 and 509, fall back to "<unknown status
// code>" like 999 does. The 203 phrase is spelled without a hyphen.
TEST(StatusText, IsTheCodeABlankAndTheStandardPhrase) {
    const StatusCase cases[] = {
        {200, "200 OK"},
        {203, "203 Non Authoritative Information"},
        {226, "226 IM Used"},
        {308, "308 Permanent Redirect"},
        {404, "404 Not Found"},
        {413, "413 Payload Too Large"},
        {418, "418 I'm a teapot"},
        {422, "422 Unprocessable Entity"},
        {425, "425 Too Early"},
        {451, "451 Unavailable For Legal Reasons"},
        {500, "500 Internal Server Error"},
        {505, "505 HTTP Version Not Supported"},
        {511, "511 Network Authentication Required"},
        {306, "306 <unknown status code>"},
        {419, "419 <unknown status code>"},
        {509, "509 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {999, "999 <unknown status code>"},
    };
    for (const auto& c : cases) EXPECT_EQ(api::status_text(c.status), c.text) << c.status;
}

// Builds the exact set of codes that have a phrase and checks every code from 0 to 1000 against
// it, so adding or dropping a phrase fails the test. Any phrase returned must be non-empty.
TEST(StatusText, OnlyTheStandardCodesHaveAPhrase) {
    std::set<int> standard;
    const auto span = [&](int from, int to) {
        for (int code = from; code <= to; ++code) standard.insert(code);
    };
    span(100, 103);
    span(200, 208);
    span(226, 226);
    span(300, 305);
    span(307, 308);
    span(400, 418);
    span(421, 426);
    for (int code : {428, 429, 431, 451}) standard.insert(code);
    span(500, 508);
    span(510, 511);

    for (int code = 0; code <= 1000; ++code) {
        const auto phrase = api::reason_phrase(static_cast<std::uint16_t>(code));
        EXPECT_EQ(phrase.has_value(), standard.count(code) == 1) << code;
        if (phrase) {
            EXPECT_FALSE(phrase->empty()) << code;
        }
    }
}

// Each ApiError kind yields a fixed label. Network and Server append their detail, Server after
// the status code. Unauthenticated and NotSignedIn carry no detail at all.
TEST(ApiErrorText, EachCaseHasItsFixedText) {
    EXPECT_EQ(api::ApiError(api::ApiError::Network{"Couldn't connect to server"}).text(),
              "network error: Couldn't connect to server");
    EXPECT_EQ(api::ApiError(api::ApiError::Server{409, "already running"}).text(), "server error 409: already running");
    EXPECT_EQ(api::ApiError(api::ApiError::Unauthenticated{}).text(), "unauthenticated");
    EXPECT_EQ(api::ApiError(api::ApiError::NotSignedIn{}).text(), "not signed in");
    EXPECT_EQ(api::ApiError(api::ApiError::Json{support::json::Error("missing field `id`", {1, 27})}).text(),
              "json error: missing field `id` at line 1 column 27");
}

}  // namespace
