/*
 * Covers single-byte text handling, hashing and comparison, and random values. The random tests
 * check properties over many draws, since no single result can be foreseen.
 */
#include "base/digest.h"
#include "base/random.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(Text, CaseFollowsWindows1252) {
    // 0xFF maps to 0x9F rather than 0x20 lower like 0xE4. 0xDF has no capital in this code page
    // and 0xF7 is the division sign, so both stay.
    EXPECT_EQ(base::to_upper("abc\xE4\xFF\x9A\xDF\xF7"), "ABC\xC4\x9F\x8A\xDF\xF7");
    EXPECT_EQ(base::to_lower("ABC\xC4\x9F\x8A\xD7"), "abc\xE4\xFF\x9A\xD7");
    EXPECT_TRUE(base::equals_ignore_case("gAmE\xE4", "GaMe\xC4"));
    EXPECT_FALSE(base::equals_ignore_case("a", "ab"));
}

TEST(Text, TrimRemovesSpacesOnly) {
    EXPECT_EQ(base::trim("  a b  "), "a b");
    // Tabs are not trimmed, nor is a space behind one reached.
    EXPECT_EQ(base::trim("\ta\t"), "\ta\t");
    EXPECT_EQ(base::ltrim("  a "), "a ");
    EXPECT_EQ(base::rtrim("  a "), "  a");
    EXPECT_EQ(base::upper_trim("  user3 "), "USER3");
}

TEST(Digest, Sha256Hex) {
    EXPECT_EQ(base::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(base::constant_time_equal("abc", "abc"));
    EXPECT_FALSE(base::constant_time_equal("abc", "abd"));
    EXPECT_FALSE(base::constant_time_equal("abc", "ab"));
}

TEST(Random, IdentifiersUseTheAlphabetAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = base::random_identifier();
        ASSERT_EQ(id.size(), 20u);
        for (char c : id) ASSERT_NE(base::kIdentifierAlphabet.find(c), std::string_view::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Random, NumbersStayInBoundsAndCoverThem) {
    std::set<long long> seen;
    for (int i = 0; i < 1000; ++i) {
        // The bounds may come in either order. With 1000 draws from three values, missing one is
        // practically impossible if they are evenly spread.
        long long v = base::random_number(3, 1);
        ASSERT_GE(v, 1);
        ASSERT_LE(v, 3);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(base::random_number(5, 5), 5);
    EXPECT_EQ(base::secure_random_number(-2, -2), -2);
}

}  // namespace
