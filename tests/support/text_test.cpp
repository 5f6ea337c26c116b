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
