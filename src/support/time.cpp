#include "support/time.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace support::time {

namespace {

using namespace std::chrono;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Fraction text with the fewest of 0, 3, 6 or 9 digits that hold `ns` exactly.
std::string fraction_text(std::int64_t ns) {
    if (ns == 0) return {};
    if (ns % 1'000'000 == 0) return fmt::format(".{:03}", ns / 1'000'000);
    if (ns % 1'000 == 0) return fmt::format(".{:06}", ns / 1'000);
    return fmt::format(".{:09}", ns);
}

// Reads exactly `width` ASCII digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t width) {
    if (pos + width > s.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        value = value * 10 + (s[i] - '0');
    }
    return value;
}

bool is_separator(char c) { return c == 'T' || c == 't' || c == ' '; }

// Reads ".digits" at `pos`, advancing it; nanoseconds, truncated past nine digits.
std::optional<std::int64_t> fraction(std::string_view s, std::size_t& pos) {
    if (pos >= s.size() || s[pos] != '.') return 0;
    std::size_t i = pos + 1;
    std::int64_t ns = 0;
    int taken = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (taken < 9) {
            ns = ns * 10 + (s[i] - '0');
            ++taken;
        }
    }
    if (i == pos + 1) return std::nullopt;
    for (; taken < 9; ++taken) ns *= 10;
    pos = i;
    return ns;
}

// Reads the offset at `pos`, which must end the text; seconds east of UTC.
std::optional<std::int64_t> offset_seconds(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return std::nullopt;
    const char sign = s[pos];
    if (sign == 'Z' || sign == 'z') return pos + 1 == s.size() ? std::optional<std::int64_t>(0) : std::nullopt;
    if (sign != '+' && sign != '-') return std::nullopt;
    if (pos + 6 != s.size() || s[pos + 3] != ':') return std::nullopt;
    auto hh = digits(s, pos + 1, 2);
    auto mm = digits(s, pos + 4, 2);
    if (!hh || !mm || *hh > 23 || *mm > 59) return std::nullopt;
    const std::int64_t magnitude = *hh * 3600 + *mm * 60;
    return sign == '+' ? magnitude : -magnitude;
}

// Whole seconds plus nanoseconds as a clock value, if the clock can hold it.
std::optional<Nanos> to_nanos(std::int64_t seconds, std::int64_t ns) {
    // On the clock's first second the whole-second part alone lies below its
    // range while the sum does not: borrow a second from it first.
    if (seconds < 0 && ns > 0) {
        ++seconds;
        ns -= kNanosPerSecond;
    }
    std::int64_t total = 0;
    if (__builtin_mul_overflow(seconds, kNanosPerSecond, &total)) return std::nullopt;
    if (__builtin_add_overflow(total, ns, &total)) return std::nullopt;
    return Nanos(nanoseconds(total));
}

}  // namespace

std::string format_rfc3339(Nanos t) {
    // Split into whole seconds and a non-negative remainder first: rounding
    // the time down to its day in nanoseconds would leave the clock's range on
    // the first day it holds, so the day is found in seconds instead.
    std::int64_t seconds = t.time_since_epoch().count() / kNanosPerSecond;
    std::int64_t ns = t.time_since_epoch().count() % kNanosPerSecond;
    if (ns < 0) {
        ns += kNanosPerSecond;
        --seconds;
    }
    std::int64_t day_count = seconds / 86400;
    std::int64_t second_of_day = seconds % 86400;
    if (second_of_day < 0) {
        second_of_day += 86400;
        --day_count;
    }
    const year_month_day ymd{sys_days(days(day_count))};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), second_of_day / 3600,
                       second_of_day / 60 % 60, second_of_day % 60, fraction_text(ns));
}

std::optional<std::int64_t> seconds_between(Nanos from, Nanos to) {
    std::int64_t span = 0;
    if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(), &span))
        return std::nullopt;
    return span / kNanosPerSecond;
}

std::string now_rfc3339() { return format_rfc3339(system_clock::now()); }

std::optional<Nanos> parse_rfc3339(std::string_view s) {
    // Fixed layout up to the seconds: YYYY-MM-DD?hh:mm:ss
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || !is_separator(s[10]) || s[13] != ':' ||
        s[16] != ':')
        return std::nullopt;
    auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
    auto h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
    if (!y || !mo || !d || !h || !mi || !sec) return std::nullopt;
    const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
    if (!date.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;

    std::size_t pos = 19;
    auto ns = fraction(s, pos);
    if (!ns) return std::nullopt;
    auto offset = offset_seconds(s, pos);
    if (!offset) return std::nullopt;

    const std::int64_t seconds = static_cast<std::int64_t>(sys_days(date).time_since_epoch().count()) * 86400 +
                                 *h * 3600 + *mi * 60 + *sec - *offset;
    return to_nanos(seconds, *ns);
}

}  // namespace support::time
