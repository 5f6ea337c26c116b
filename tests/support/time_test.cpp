/*
 * Tests for the RFC 3339 helpers and the span helper over the whole range of a signed 64-bit
 * nanosecond count. Each test lists rows of instant and text (or span and seconds) and checks them
 * in a loop under SCOPED_TRACE, so a failing row names itself. Instants are built from raw
 * nanosecond counts through at(), which lets rows sit exactly at INT64_MIN and INT64_MAX. The
 * read-back test ties format_rfc3339 and parse_rfc3339 together: whatever the first writes, the
 * second must turn back into the same count.
 */
#include "support/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace {

using namespace std::chrono;
using support::time::format_rfc3339;
using support::time::Nanos;
using support::time::now_rfc3339;
using support::time::parse_rfc3339;

// Wraps a raw nanosecond count since the epoch as a Nanos time point, so every row can name its
// instant as one integer, the clock's extremes included.
Nanos at(std::int64_t ns_since_epoch) { return Nanos(nanoseconds(ns_since_epoch)); }

// 2024-02-29T13:45:07 UTC, a leap day.
constexpr std::int64_t kLeapDay = 1709214307;

// One row of the formatting table: the instant as nanoseconds and the exact text expected for it.
struct FormatCase {
    std::int64_t ns;
    const char* text;
};

// The rows show the fraction in groups of three digits, using as few groups as the value needs:
// 500 ms gives ".500", 123456 µs gives ".123456", 1 ns gives ".000000001". A whole second gets no
// fraction, and the offset is always written as "+00:00", never as "Z".
TEST(FormatRfc3339, WritesFewestFractionDigitsAndNumericZeroOffset) {
    const FormatCase cases[] = {
        {0, "1970-01-01T00:00:00+00:00"},
        {kLeapDay * 1'000'000'000, "2024-02-29T13:45:07+00:00"},
        {kLeapDay * 1'000'000'000 + 500'000'000, "2024-02-29T13:45:07.500+00:00"},
        {kLeapDay * 1'000'000'000 + 1'000'000, "2024-02-29T13:45:07.001+00:00"},
        {kLeapDay * 1'000'000'000 + 123'456'000, "2024-02-29T13:45:07.123456+00:00"},
        {kLeapDay * 1'000'000'000 + 1'000, "2024-02-29T13:45:07.000001+00:00"},
        {kLeapDay * 1'000'000'000 + 123'456'789, "2024-02-29T13:45:07.123456789+00:00"},
        {kLeapDay * 1'000'000'000 + 1, "2024-02-29T13:45:07.000000001+00:00"},
        // Before the epoch the fraction still counts forward from the whole second.
        {-1, "1969-12-31T23:59:59.999999999+00:00"},
        {-1'500'000'000, "1969-12-31T23:59:58.500+00:00"},
        {4102444799LL * 1'000'000'000, "2099-12-31T23:59:59+00:00"},
        // The ends of what the clock holds: the first one lies before its day's
        // first whole nanosecond count, which rounding down in nanoseconds misses.
        {INT64_MIN, "1677-09-21T00:12:43.145224192+00:00"},
        {INT64_MIN + 999'999'999, "1677-09-21T00:12:44.145224191+00:00"},
        {INT64_MAX, "2262-04-11T23:47:16.854775807+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_rfc3339(at(c.ns)), c.text);
    }
}

// A plain system_clock time point is accepted as well; its 250 ms come out as ".250", the fewest
// digits that hold them.
TEST(FormatRfc3339, AcceptsSystemClockTimePoint) {
    const system_clock::time_point t = sys_days{2023y / December / 31} + 23h + 59min + 59s + 250ms;
    EXPECT_EQ(format_rfc3339(t), "2023-12-31T23:59:59.250+00:00");
}

// Bracketing the call between two clock reads proves the text is the current time, because its
// parsed value must fall between them. The size floor of 25 is the length of
// "YYYY-MM-DDTHH:MM:SS+00:00" with no fraction at all.
TEST(NowRfc3339, IsCurrentUtcAndReadsBack) {
    const auto before = system_clock::now();
    const std::string text = now_rfc3339();
    const auto after = system_clock::now();

    ASSERT_GE(text.size(), 25u);
    EXPECT_EQ(text.substr(text.size() - 6), "+00:00");
    EXPECT_EQ(text.find('Z'), std::string::npos);
    const auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_GE(*parsed, before);
    EXPECT_LE(*parsed, after);
}

// One row of the parsing table: the input text and the nanosecond count it must give.
struct ParseCase {
    const char* text;
    std::int64_t ns;
};

// Every offset row names the same UTC instant. For example 15:45:07+02:00 minus two hours gives
// 13:45:07, and 2024-03-01T01:44:07+11:59 minus 11:59 falls back across midnight to
// 2024-02-29T13:45:07. Lower-case "t" and "z" and a space in place of "T" are accepted too.
TEST(ParseRfc3339, AcceptsOffsetsSeparatorsAndFractions) {
    const std::int64_t base = kLeapDay * 1'000'000'000;
    const ParseCase cases[] = {
        {"2024-02-29T13:45:07+00:00", base},
        {"2024-02-29T13:45:07Z", base},
        {"2024-02-29t13:45:07z", base},
        {"2024-02-29 13:45:07Z", base},
        {"2024-02-29T13:45:07-00:00", base},
        {"2024-02-29T15:45:07+02:00", base},
        {"2024-02-29T08:15:07-05:30", base},
        {"2024-03-01T01:44:07+11:59", base},
        {"2024-02-29T13:45:07.5Z", base + 500'000'000},
        {"2024-02-29T13:45:07.123+00:00", base + 123'000'000},
        {"2024-02-29T13:45:07.123456789+00:00", base + 123'456'789},
        // Digits past nanoseconds are dropped, not rounded.
        {"2024-02-29T13:45:07.1234567899999Z", base + 123'456'789},
        {"2024-02-29T13:45:07.000000000000Z", base},
        // A leap second is the first second of the next minute.
        {"2016-12-31T23:59:60Z", 1483228800LL * 1'000'000'000},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59.999999999Z", -1},
        {"2000-02-29T00:00:00Z", 951782400LL * 1'000'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->time_since_epoch().count(), c.ns);
    }
}

// Each entry must be refused outright: wrong shapes, missing or malformed offsets, text before or
// after, calendar fields out of range, and years that a nanosecond clock cannot hold.
TEST(ParseRfc3339, RejectsMalformedTextAndOutOfRangeFields) {
    const char* cases[] = {
        "",
        "2024-02-29",
        "2024-02-29T13:45Z",
        "2024-02-29T13:45:07",          // no offset
        "2024-02-29T13:45:07+0000",     // offset without colon
        "2024-02-29T13:45:07+00",
        "2024-02-29T13:45:07+00:00 ",   // trailing text
        "2024-02-29T13:45:07Zjunk",
        " 2024-02-29T13:45:07Z",
        "2024-02-29X13:45:07Z",
        "2024/02/29T13:45:07Z",
        "24-02-29T13:45:07Z",
        "2024-2-29T13:45:07Z",
        "2024-02-29T13:45:07.Z",        // fraction without digits
        "2024-02-29T13:45:07,5Z",
        "2024-02-29T13:45:07.5.5Z",
        "2024-0a-29T13:45:07Z",
        "+024-02-29T13:45:07Z",
        "2024-13-01T00:00:00Z",         // month 13
        "2024-00-01T00:00:00Z",         // month 0
        "2024-01-32T00:00:00Z",         // day 32
        "2024-01-00T00:00:00Z",         // day 0
        "2024-02-30T00:00:00Z",         // Feb 30
        "2023-02-29T00:00:00Z",         // not a leap year
        "1900-02-29T00:00:00Z",         // century, not a leap year
        "2024-04-31T00:00:00Z",
        "2024-02-29T24:00:00Z",         // hour 24
        "2024-02-29T13:60:00Z",         // minute 60
        "2024-02-29T13:45:61Z",         // second 61
        "2024-02-29T13:45:07+24:00",    // offset hour 24
        "2024-02-29T13:45:07+05:60",    // offset minute 60
        "2024-02-29T13:45:07+05:3a",
        "9999-12-31T23:59:59Z",         // past what a nanosecond clock holds
        "0001-01-01T00:00:00Z",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(parse_rfc3339(text).has_value()) << '"' << text << '"';
    }
}

// Each value goes through format then parse and must come back unchanged, the two extremes and a
// value near the top of the range included.
TEST(ParseRfc3339, ReadsBackWhatFormatWrites) {
    const std::int64_t values[] = {0, -1, 1, 999, 1'000, 1'000'000, kLeapDay * 1'000'000'000 + 987'654'321,
                                   9'000'000'000'000'000'000LL, INT64_MIN, INT64_MAX};
    for (const auto ns : values) {
        const auto text = format_rfc3339(at(ns));
        SCOPED_TRACE(text);
        const auto parsed = parse_rfc3339(text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->time_since_epoch().count(), ns);
    }
}

// The first and last representable instants parse exactly, and one nanosecond past either end is
// refused rather than wrapped.
TEST(ParseRfc3339, HoldsTheClocksWholeRangeAndNothingBeyond) {
    EXPECT_EQ(parse_rfc3339("1677-09-21T00:12:43.145224192Z"), at(INT64_MIN));
    EXPECT_EQ(parse_rfc3339("2262-04-11T23:47:16.854775807Z"), at(INT64_MAX));
    EXPECT_FALSE(parse_rfc3339("1677-09-21T00:12:43.145224191Z"));
    EXPECT_FALSE(parse_rfc3339("2262-04-11T23:47:16.854775808Z"));
}

// Spans are cut toward zero, not floored: 1.5 s backwards gives -1 and 2.2 s across the epoch
// gives 2. The difference from INT64_MIN to 1, or from INT64_MAX back to -2, does not fit in 64
// bits of nanoseconds, so those rows give no value.
TEST(SecondsBetween, TruncatesTowardZeroAndRefusesSpansTheClockCannotHold) {
    struct Case {
        const char* what;
        std::int64_t from, to;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"an hour", 0, 3600'000'000'000, 3600},
        {"just under a second", 0, 999'999'999, 0},
        {"backwards, truncated toward zero", 1'500'000'000, 0, -1},
        {"across the epoch", -500'000'000, 1'700'000'000, 2},
        {"the longest span", -1, INT64_MAX - 1, 9223372036},
        {"past the range", INT64_MIN, 1, std::nullopt},
        {"backwards past the range", INT64_MAX, -2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(support::time::seconds_between(at(c.from), at(c.to)), c.seconds);
    }
    // A start in 1700 parses, but its span to now does not fit.
    const auto old_start = parse_rfc3339("1700-01-01T00:00:00+00:00");
    ASSERT_TRUE(old_start);
    // 1700 lies inside the parseable range, but the span from it to now is longer than a signed
    // 64-bit nanosecond count can hold, so no seconds come back.
    EXPECT_FALSE(support::time::seconds_between(*old_start, system_clock::now()));
}

}  // namespace
