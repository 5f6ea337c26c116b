#include "support/text.hpp"
#include "support/utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TrimUnicodeWhitespace, TrimsBothEndsOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n\v\f", ""},
        {"  fixed the build  ", "fixed the build"},
        {"inner  \t space", "inner  \t space"},
        {"\u00a0no-break\u00a0", "no-break"},
        {"\u2003\u3000ideographic\u2029", "ideographic"},
        {"\u200bzero width stays\u200b", "\u200bzero width stays\u200b"},  // not White_Space
        {"caf\u00e9 ", "caf\u00e9"},
        {" \xff broken", "\xff broken"},  // malformed bytes are kept, never split
        {"tail \xe2\x80", "tail \xe2\x80"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(support::trim_unicode_whitespace(in), out) << '"' << in << '"';
}

// Malformed and overlong sequences whose payload bits spell white space (a
// space, U+0085, U+00A0) are none, at either end; the well-formed forms are.
TEST(TrimUnicodeWhitespace, OnlyWellFormedSequencesAreWhiteSpace) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\xc2\x05x", "\xc2\x05x"},                  // a broken two-byte form of U+0085
        {"\xc0\xa0x", "\xc0\xa0x"},                  // overlong space, two bytes
        {"x\xc0\xa0", "x\xc0\xa0"},
        {"\xe0\x80\xa0x", "\xe0\x80\xa0x"},          // overlong space, three bytes
        {"x\xe0\x80\xa0", "x\xe0\x80\xa0"},
        {"\xe0\x82\x85x\xe0\x82\x85", "\xe0\x82\x85x\xe0\x82\x85"},  // overlong U+0085
        {"\xf0\x80\x80\xa0x\xf0\x80\x80\xa0", "\xf0\x80\x80\xa0x\xf0\x80\x80\xa0"},
        {"\xc2\x05", "\xc2\x05"},
        {"\xc0\xa0", "\xc0\xa0"},
        {"\xe0\x80\xa0", "\xe0\x80\xa0"},
        {" \xc0\xa0 x \xe0\x80\xa0 ", "\xc0\xa0 x \xe0\x80\xa0"},  // the real blanks around still go
        {"\xc2\x85x\xc2\xa0", "x"},                  // well-formed U+0085 and U+00A0
        {"\xe2\x80\x80x\xe3\x80\x80", "x"},          // U+2000 and U+3000
        {"\x80 x \xa0", "\x80 x \xa0"},              // stray continuation bytes
    };
    for (auto [in, out] : cases) {
        EXPECT_EQ(support::trim_unicode_whitespace(in), out) << ::testing::PrintToString(std::string(in));
    }
}

TEST(EncodePathSegment, KeepsOnlyUnreservedCharacters) {
    const std::pair<const char*, const char*> cases[] = {
        {"3f2a-b_c.d~e", "3f2a-b_c.d~e"},
        {"a/b", "a%2Fb"},
        {"../x", "..%2Fx"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"a?b#c d%", "a%3Fb%23c%20d%25"},
        {"\u00e9", "%C3%A9"},
        {"", ""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(support::encode_path_segment(in), out) << in;
}

TEST(EncodeQueryComponent, KeepsOnlyUnreservedCharactersAndDotsAlone) {
    const std::pair<const char*, const char*> cases[] = {
        {"2024-05-01", "2024-05-01"},
        {"a&b=c", "a%26b%3Dc"},
        {"1+1 #x", "1%2B1%20%23x"},
        {"..", ".."},
        {"\u00e9/?", "%C3%A9%2F%3F"},
        {"", ""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(support::encode_query_component(in), out) << in;
}

TEST(IsValidUtf8, RefusesMalformedSequences) {
    const std::pair<const char*, bool> cases[] = {
        {"plain", true},         {"\u00e9\u20ac\U0001F600", true}, {"\xc3", false},
        {"\xc0\xaf", false},     {"\xed\xa0\x80", false},          {"\xf4\x90\x80\x80", false},
        {"\x80", false},         {"\xe2\x82", false},
    };
    for (auto [in, ok] : cases) EXPECT_EQ(support::is_valid_utf8(in), ok) << in;
}

}  // namespace
