/*
 * Pins down, as literal text, what the functions on separator lists return for well-formed lists
 * and for text that lacks a separator at one end. Each test walks a table of rows and prints the
 * inputs when a row fails. Adding and removing go through both the returning and the in-place
 * variant against one expected text, so the two must stay identical. The odd results, such as a
 * list being wiped or an element glued onto loose text, are expected behaviour here, so a tidier
 * implementation would fail.
 */
#include "model/list_ops.h"

#include <gtest/gtest.h>

namespace model {
namespace {

struct Case {
    const char* list;
    const char* item;
    const char* expected;
};

// The item and a closing separator are appended to whatever text is there, and only an empty list
// gets a leading separator first. So "|a" plus "b" gives "|ab|", and an empty item in an empty
// list gives "||".
TEST(ListOps, Add) {
    const Case cases[] = {
        {"", "3", "|3|"},      {"|", "3", "|3|"},     {"|3|", "4", "|3|4|"},
        {"|3|", "3", "|3|3|"}, {"abc", "x", "abcx|"},  // no repair of a list without separators
        {"|a", "b", "|ab|"},   {"", "", "||"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ListAdd(c.list, c.item), c.expected) << c.list << " + " << c.item;
        std::string in_place = c.list;
        list_add_in_place(in_place, c.item);
        EXPECT_EQ(in_place, c.expected);
    }
}

// A match is the item with a separator on both sides, and one separator stays in its place. The
// search goes on behind the match, so a neighbour has lost its leading separator: in "|a|a|a|" the
// first and third go and the middle one stays, giving "|a|".
TEST(ListOps, Remove) {
    const Case cases[] = {
        {"|3|4|", "3", "|4|"},   {"|4|", "9", "|4|"},     {"", "3", ""},
        {"|a|a|", "a", "|a|"},  // of two neighbours only the first goes per call
        {"|a|b|a|", "a", "|b|"}, {"|a|a|a|", "a", "|a|"}, {"|A|", "a", "|A|"},  // exact comparison
        {"|ab|b|", "b", "|ab|"}, {"x|b|y", "b", "x|y"},   {"||", "", "|"},
        {"|||", "", "||"},       {"|a", "a", "|a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ListRemove(c.list, c.item), c.expected) << c.list << " - " << c.item;
        std::string in_place = c.list;
        list_remove_in_place(in_place, c.item);
        EXPECT_EQ(in_place, c.expected);
    }
}

TEST(ListOps, ContainsSuppliesSeparatorsExactDoesNot) {
    const struct {
        const char* list;
        const char* item;
        // Expected from ListContains, which finds "1" in "1|2" although no separator stands before
        // it.
        bool relay;
        // Expected from list_contains_exact, which needs both separators in the text itself.
        bool exact;
    } cases[] = {
        {"|1|2|", "2", true, true},  {"|1|2|", "1", true, true}, {"1", "1", true, false},
        {"1|2", "1", true, false},   {"1|2", "2", true, false},  {"|1|2|", "3", false, false},
        {"|12|", "1", false, false}, {"|A|", "a", false, false}, {"", "", false, false},
        {"||", "", true, true},      {"|", "", false, false},    {"", "x", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ListContains(c.list, c.item), c.relay) << c.list << " ? " << c.item;
        EXPECT_EQ(list_contains_exact(c.list, c.item), c.exact) << c.list << " ? " << c.item;
    }
}

// The result is what follows the key in the first element that starts with it. An empty key fits
// the first element and returns it whole, and an empty result also stands for no match.
TEST(ListOps, GetEnd) {
    const struct {
        const char* list;
        const char* key;
        bool ignore_case;
        const char* expected;
    } cases[] = {
        {"|A1|B7|C3|", "b", true, "7"}, {"|A1|B7|C3|", "b", false, ""},
        {"|A1|B2|", "X", true, ""},     {"A1|B2|", "A", true, ""},
        {"|A1|Bx|B2|", "B", true, "x"}, {"|abC|", "A", true, "bC"},  // rest keeps its case
        {"|A1|B2", "B", true, ""},  // text after the last separator is no element
        {"|A1|", "", true, "A1"},       {"", "A", true, ""},
        {"|\xE4" "1|", "\xC4", true, "1"},  // Windows-1252 letters compare ignoring case too
    };
    for (const auto& c : cases)
        EXPECT_EQ(ListGetEnd(c.list, c.key, c.ignore_case), c.expected) << c.list << " " << c.key;
}

// The first element starting with the key is replaced by key plus rest; without a match that pair
// is added at the end. With "|a" there is no closed element to match, so "a1|" is appended to the
// text and gives "|aa1|".
TEST(ListOps, SetEnd) {
    const struct {
        const char* list;
        const char* key;
        const char* rest;
        bool ignore_case;
        const char* expected;
    } cases[] = {
        {"|A1|B2|C3|", "B", "7", true, "|A1|B7|C3|"},
        {"|A1|", "B", "7", true, "|A1|B7|"},
        {"", "B", "7", false, "|B7|"},
        {"|", "B", "7", true, "|B7|"},
        {"|A1|b2|", "B", "7", true, "|A1|B7|"},  // the key's case as given here
        {"|A1|b2|", "B", "7", false, "|A1|b2|B7|"},
        {"|B1|B2|", "B", "7", true, "|B7|B2|"},  // first match only
        {"abc", "B", "7", true, ""},             // not a list: wiped
        {"|a", "a", "1", true, "|aa1|"},         // no element yet: appended to the text
        {"|x|a", "a", "1", true, "|x|aa1|"},
        {"||", "", "z", true, "|z|"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ListSetEnd(c.list, c.key, c.rest, c.ignore_case), c.expected)
            << c.list << " " << c.key << " " << c.rest;
    }
}

TEST(ListOps, Element) {
    const struct {
        const char* list;
        // Counted from 1; zero, negative and too large positions give an empty text, as an empty
        // element does.
        int32_t n;
        const char* expected;
    } cases[] = {
        {"|3|new;Bob;x;|", 1, "3"},
        {"|3|new;Bob;x;|", 2, "new;Bob;x;"},
        {"|3|new;Bob;x;|", 3, ""},
        {"3|x|", 1, ""},
        {"|3", 1, ""},
        {"||a|", 1, ""},
        {"||a|", 2, "a"},
        {"|a|", 0, ""},
        {"|a|", -1, ""},
        {"", 1, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ListElement(c.list, c.n), c.expected) << c.list << c.n;
}

// The second column may be a list or bare text. Missing outer separators are supplied and the seam
// keeps just one, so "3" and "|a|" become "|3|a|".
TEST(ListOps, Join) {
    const Case cases[] = {
        {"|3|new;Bob;x;|", "|remove;|", "|3|new;Bob;x;|remove;|"},
        {"|3|jump;|", "run;", "|3|jump;|run;|"},
        {"3", "|a|", "|3|a|"},
        {"|3|", "", "|3|"},
        {"", "", "|"},
        {"|3|", "|", "|3|"},
        {"|5", "a", "|5|a|"},
    };
    for (const auto& c : cases) EXPECT_EQ(ListJoin(c.list, c.item), c.expected) << c.list;
}

// A lone "|" counts as closed, being first and last character at once, while an empty text does
// not.
TEST(ListOps, ClosedList) {
    EXPECT_TRUE(is_closed_list("|"));
    EXPECT_TRUE(is_closed_list("|a|b|"));
    EXPECT_FALSE(is_closed_list(""));
    EXPECT_FALSE(is_closed_list("|a"));
    EXPECT_FALSE(is_closed_list("a|"));
}

}  // namespace
}  // namespace model
