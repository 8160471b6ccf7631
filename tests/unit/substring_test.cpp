// Covers findBytes and containsBytes against std::string::find: random near misses across
// the 16-byte blocks, a needle at every position, and edge inputs.
#include "core/substring.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace vesko;

TEST(Substring, AgreesWithFindAtEveryPositionAndLength) {
    // A two-letter alphabet gives many near misses; lengths cross the 16-byte blocks.
    std::mt19937 rng(1);
    for (int round = 0; round < 3000; ++round) {
        std::string hay(rng() % 70, 'a');
        for (auto& c : hay) c = "ab"[rng() % 2];
        std::string needle(1 + rng() % 20, 'a');
        for (auto& c : needle) c = "ab"[rng() % 2];
        size_t want = hay.find(needle);
        ASSERT_EQ(findBytes(hay, needle), want) << "hay=" << hay << " needle=" << needle;
        ASSERT_EQ(containsBytes(hay, needle), want != std::string::npos);
    }
}

TEST(Substring, FindsANeedlePlacedAnywhere) {
    const std::string needle = "meeting";
    for (size_t len = needle.size(); len < 80; ++len) {
        for (size_t at = 0; at + needle.size() <= len; ++at) {
            std::string hay(len, 'x');
            hay.replace(at, needle.size(), needle);
            ASSERT_EQ(findBytes(hay, needle), at) << len << " " << at;
            hay[at + needle.size() - 1] = 'x';  // last byte wrong
            ASSERT_FALSE(containsBytes(hay, needle)) << len << " " << at;
        }
    }
    EXPECT_TRUE(containsBytes("abc", ""));
    EXPECT_EQ(findBytes("abc", ""), 0u);
    EXPECT_EQ(findBytes("abcabc", "c"), 2u);
    EXPECT_FALSE(containsBytes("", "a"));
    EXPECT_FALSE(containsBytes("ab", "abc"));
    EXPECT_TRUE(containsBytes(std::string("a\0b", 3), std::string("\0b", 2)));
    EXPECT_TRUE(containsBytes("\xc3\xa4rger", "\xc3\xa4"));
}
