/*
 * Checks new_uuid_v4 from its output alone: each id is 36 lower-case hex characters with hyphens
 * at 8, 13, 18 and 23, a version 4 at 14 and an RFC 4122 variant at 19, and over 5000 ids none
 * repeat.
 */
#include "support/ids.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <unordered_set>

namespace {

using support::ids::new_uuid_v4;

bool is_lower_hex(char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); }

TEST(NewUuidV4, IsLowerCaseHyphenatedVersion4Rfc4122Variant) {
    for (int i = 0; i < 200; ++i) {
        const std::string id = new_uuid_v4();
        SCOPED_TRACE(id);
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(id[k], '-');
            else
                EXPECT_TRUE(is_lower_hex(id[k]));
        }
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    }
}

TEST(NewUuidV4, DoesNotRepeatAndUsesEveryRandomNibble) {
    constexpr int kCount = 5000;
    std::unordered_set<std::string> seen;
    // Each random position should take many values; a stuck byte would not.
    std::unordered_set<char> values_at[36];
    for (int i = 0; i < kCount; ++i) {
        const std::string id = new_uuid_v4();
        EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
        for (std::size_t k = 0; k < id.size(); ++k) values_at[k].insert(id[k]);
    }
    for (std::size_t k = 0; k < 36; ++k) {
        if (k == 8 || k == 13 || k == 18 || k == 23 || k == 14) continue;
        // Position 19 holds the variant, whose top two bits are fixed at 10, so only 8, 9, a and b
        // can appear there; every other random nibble should reach all 16 hex digits in 5000
        // draws.
        const std::size_t expected = k == 19 ? 4 : 16;
        EXPECT_EQ(values_at[k].size(), expected) << "position " << k;
    }
}

}  // namespace
