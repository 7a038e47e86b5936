/*
 * Checks the lookup rules of the header list and the parameter list by filling small lists and
 * reading them back. Positions count from 1, and an absent entry reads as an empty string or a
 * null pointer. Name searches ignore case unless told otherwise, accented Windows-1252 letters
 * included.
 */
#include "http/header_list.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(WebClientHeader, LookupIgnoresCaseOnlyWhenAsked) {
    WebClient_Header list;
    list.NewHeader(MakeHeader("Content-Length", "12"));
    list.NewHeader(MakeHeader("X-\xE4rger", "umlaut"));  // a-umlaut, Windows-1252
    EXPECT_EQ(list.GetHeaderValue("content-length", true), "12");
    EXPECT_EQ(list.GetHeaderValue("CONTENT-LENGTH"), "12");
    EXPECT_EQ(list.GetHeaderValue("content-length", false), "");
    EXPECT_EQ(list.GetHeaderValue("Content-Length", false), "12");
    EXPECT_EQ(list.GetHeaderValue("x-\xC4RGER", true), "umlaut");  // A-umlaut upper case
    // A stored name that merely begins with the searched text is no match; here the last letter is
    // missing.
    EXPECT_EQ(list.GetHeaderValue("Content-Lengt", true), "");
    EXPECT_EQ(list.GetHeaderValue("", true), "");
    EXPECT_TRUE(list.contains("CONTENT-length"));
    EXPECT_FALSE(list.contains("Host"));
}

TEST(WebClientHeader, DuplicatesKeepOrderAndFirstWins) {
    WebClient_Header list;
    list.NewHeader("Set-Cookie", "a=1");
    list.NewHeader("Host", "h");
    list.NewHeader("set-cookie", "b=2");
    EXPECT_EQ(list.Anzahl(), 3);
    EXPECT_EQ(list.GetHeaderValue("SET-COOKIE"), "a=1");
    // Slot 1 also matches once case is ignored, so the exact search has to pass over it and go on
    // to slot 3.
    EXPECT_EQ(list.GetHeaderValue("set-cookie", false), "b=2");
    ASSERT_NE(list.GetHeader(3), nullptr);
    EXPECT_EQ(list.GetHeader(3)->theValue, "b=2");
    std::vector<std::string> names;
    for (const auto& h : list) names.push_back(h.theName);
    EXPECT_EQ(names, (std::vector<std::string>{"Set-Cookie", "Host", "set-cookie"}));
}

TEST(WebClientHeader, SetHeaderReplacesAndKeepsLookupCurrent) {
    WebClient_Header list;
    list.NewHeader("A", "1");
    list.NewHeader("B", "2");
    // Slot 1 held A. Its old name must leave the lookup too, or a search for it would still lead
    // to the replaced slot.
    list.SetHeader(1, MakeHeader("C", "3"));
    EXPECT_EQ(list.Anzahl(), 2);
    EXPECT_EQ(list.GetHeaderValue("a"), "");
    EXPECT_EQ(list.GetHeaderValue("c"), "3");
    // Slot 0 and indexes past the end are left alone.
    list.SetHeader(0, MakeHeader("D", "4"));
    list.SetHeader(3, MakeHeader("D", "4"));
    EXPECT_EQ(list.Anzahl(), 2);
    EXPECT_EQ(list.GetHeaderValue("d"), "");
}

TEST(WebClientHeader, AbsentEntriesAndDeletion) {
    WebClient_Header list;
    EXPECT_EQ(list.GetLastHeader(), nullptr);
    EXPECT_EQ(list.GetHeader(0), nullptr);
    EXPECT_EQ(list.GetHeader(1), nullptr);
    list.NewHeader("A", " spaced ");
    list.NewHeader("B", "");
    ASSERT_NE(list.GetLastHeader(), nullptr);
    EXPECT_EQ(list.GetLastHeader()->theName, "B");
    EXPECT_EQ(list.GetHeaderValue("a"), " spaced ");  // values are kept exactly
    EXPECT_EQ(list.GetHeader(-1), nullptr);
    EXPECT_EQ(list.GetHeader(0), nullptr);
    list.DeleteHeaders();
    EXPECT_EQ(list.Anzahl(), 0);
    EXPECT_EQ(list.GetLastHeader(), nullptr);
    EXPECT_EQ(list.GetHeaderValue("a"), "");
}

TEST(WebClientHeader, CopiesAreIndependent) {
    WebClient_Header a;
    a.NewHeader("Game_Index", "4");
    WebClient_Header b = a;
    b.NewHeader("User_Index", "2");
    // Emptying the source after the copy shows that the copy has entries and lookup data of its
    // own.
    a.DeleteHeaders();
    EXPECT_EQ(b.GetHeaderValue("GAME_INDEX"), "4");
    EXPECT_EQ(b.GetHeaderValue("user_index"), "2");
    WebClient_Header c = std::move(b);
    EXPECT_EQ(c.GetHeaderValue("game_index"), "4");
    EXPECT_EQ(c.Anzahl(), 2);
}

TEST(FoldedNameHash, EqualForNamesEqualIgnoringCase) {
    EXPECT_EQ(folded_name_hash("Content-Type"), folded_name_hash("CONTENT-type"));
    EXPECT_EQ(folded_name_hash("\xE9t\xE9"), folded_name_hash("\xC9T\xC9"));
    // Different names may share a hash in general, so this pins one pair and is no guarantee to
    // build on.
    EXPECT_NE(folded_name_hash("Host"), folded_name_hash("Hosts"));
}

TEST(ParameterList, OneBasedWithEmptyOutsideSlots) {
    Parameter p;
    EXPECT_EQ(p.GetAnzahlParameter(), 0);
    EXPECT_EQ(p.GetParameter(1), "");
    p.AddParameter("first");
    // An empty parameter still takes a slot: the count reaches 3 and "third" stays at index 3.
    // Index 2 then reads the same as index 4, which does not exist.
    p.AddParameter("");
    p.AddParameter("third");
    EXPECT_EQ(p.GetAnzahlParameter(), 3);
    const struct {
        int32_t index;
        const char* expected;
    } cases[] = {{-1, ""}, {0, ""}, {1, "first"}, {2, ""}, {3, "third"}, {4, ""}, {1000, ""}};
    for (const auto& c : cases) EXPECT_EQ(p.GetParameter(c.index), c.expected) << c.index;
}

}  // namespace
}  // namespace http
