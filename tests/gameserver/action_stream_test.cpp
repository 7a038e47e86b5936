/*
 * Feeds text to ActionStream and compares what it appends to the caller's vectors: a line such as
 * "|5|jump;|left;|" becomes one UserAction per closed element, all with the user index 5. An
 * unfinished line waits in the stream until a later feed() brings its end or clear() drops it.
 * Tables of cases are fed whole, cut at every position and byte by byte, since the result must not
 * depend on the pieces. Lines over the bound yield an OverlongLine in place of actions, and
 * numbered lines a NumberedLine beside them; both refer to positions in the vector of actions.
 */
#include "gameserver/action_stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace gameserver {
namespace {

using Actions = std::vector<UserAction>;
using Overlong = std::vector<OverlongLine>;

struct Case {
    const char* name;
    std::string input;
    Actions expected;
    // What the stream still holds after the whole input: the text behind the last line end, kept
    // unparsed even if its actions are already closed, as in "|7|x;|".
    std::string pending;
};

const std::vector<Case>& cases() {
    // Built once and alive until the program ends, so the string views that the tests cut from the
    // inputs stay valid.
    static const std::vector<Case> all = {
        {"join", "|5|new;anna;X;|\r\n", {{5, "new;anna;X;"}}, ""},
        {"two actions in order", "|5|jump;|left;|\r\n", {{5, "jump;"}, {5, "left;"}}, ""},
        {"lines by CR LF, LF and CR",
         "|1|a;|\r\n|2|b;|\n|3|c;|\r|4|d;|\r\n",
         {{1, "a;"}, {2, "b;"}, {3, "c;"}, {4, "d;"}},
         ""},
        {"partial line waits", "|1|a;|\r\n|2|b;", {{1, "a;"}}, "|2|b;"},
        {"no line end at all", "|7|x;|", {}, "|7|x;|"},
        {"empty and blank lines skipped", "\r\n   \r\n\n|1|a;|\r\n", {{1, "a;"}}, ""},
        {"line without bar skipped", "garbage\r\n|2|b;|\r\n", {{2, "b;"}}, ""},
        {"only the index", "|9|\r\n", {}, ""},
        {"unclosed action dropped", "|3|a;|tail\r\n", {{3, "a;"}}, ""},
        {"no leading bar", "4|a;|\r\n", {{4, "a;"}}, ""},
        {"index read as leading number", "| 12x|a;|\r\n", {{12, "a;"}}, ""},
        {"index rounds half to even", "|2.5|a;|\r\n", {{2, "a;"}}, ""},
        {"surrounding blanks trimmed", "   |6|a;|   \r\n", {{6, "a;"}}, ""},
        {"empty action kept for the core to ignore", "|1||a;|\r\n", {{1, ""}, {1, "a;"}}, ""},
        {"index beyond 32 bits skipped", "|99999999999|a;|\r\n|1|b;|\r\n", {{1, "b;"}}, ""},
    };
    return all;
}

TEST(ActionStream, WholeInput) {
    for (const Case& c : cases()) {
        ActionStream stream;
        Actions out;
        Overlong overlong;
        stream.feed(c.input, out, overlong);
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_EQ(stream.pending(), c.pending) << c.name;
        EXPECT_TRUE(overlong.empty()) << c.name;
    }
}

// The relay writes in pieces of any size; every split must give the same actions.
TEST(ActionStream, EverySplitPointAndByteByByte) {
    for (const Case& c : cases()) {
        // The bounds 0 and size() are included, so an empty piece is fed too and must change
        // nothing. The five bytes of "|9|\r\n" give six splits; the one after the CR leaves a lone
        // LF for the second piece, which must not produce an action.
        for (size_t split = 0; split <= c.input.size(); ++split) {
            ActionStream stream;
            Actions out;
            Overlong overlong;
            stream.feed(std::string_view(c.input).substr(0, split), out, overlong);
            stream.feed(std::string_view(c.input).substr(split), out, overlong);
            EXPECT_EQ(out, c.expected) << c.name << " split at " << split;
        }
        ActionStream stream;
        Actions out;
        Overlong overlong;
        // The view points at a loop variable that is gone after the call, so this passes only if
        // the stream copies the bytes of an unfinished line.
        for (char ch : c.input) stream.feed(std::string_view(&ch, 1), out, overlong);
        EXPECT_EQ(out, c.expected) << c.name << " byte by byte";
        EXPECT_TRUE(overlong.empty()) << c.name;
    }
}

TEST(ActionStream, ClearDropsPartialLine) {
    ActionStream stream;
    Actions out;
    Overlong overlong;
    stream.feed("|1|a;", out, overlong);
    // Without this the two pieces would join to "|1|a;|2|b;|" and user 1 would get the actions
    // "a;", "2" and "b;".
    stream.clear();
    stream.feed("|2|b;|\r\n", out, overlong);
    EXPECT_EQ(out, (Actions{{2, "b;"}}));
}

// Lines with a bound of 12 bytes: a longer line is skipped whole, up to its line end, and told
// once with the user index it began with, in its place among the actions.
struct OverlongCase {
    const char* name;
    std::string input;
    Actions expected;
    // User index and number of actions that came before the line: {5, 1} stands behind the first
    // action. The index is nullopt if it can't be read from the kept start or doesn't fit 32 bits.
    Overlong overlong;
};

// The line end does not count: "|5|abcdefgh|" has exactly 12 bytes and is read, "|5|abcdefghi|"
// has 13 and is skipped.
constexpr size_t kSmallBound = 12;

const std::vector<OverlongCase>& overlong_cases() {
    static const std::vector<OverlongCase> all = {
        {"forged actions inside stay inside",
         "|1|a;|\r\n|5||1|1|say x;|1|remove;|\r\n|2|b;|\r\n",
         {{1, "a;"}, {2, "b;"}},
         {{5, 1}}},
        {"ended by LF", "|5|aaaaaaaaaaaa|\n|2|b;|\n", {{2, "b;"}}, {{5, 0}}},
        {"ended by CR", "|5|aaaaaaaaaaaa|\r|2|b;|\r", {{2, "b;"}}, {{5, 0}}},
        {"exactly the bound is read", "|5|abcdefgh|\r\n", {{5, "abcdefgh"}}, {}},
        {"one byte over the bound", "|5|abcdefghi|\r\n|6|x|\r\n", {{6, "x"}}, {{5, 0}}},
        {"blanks before the index", "    |7|aaaaaaaaaa|\r\n", {}, {{7, 0}}},
        {"no readable index",
         "aaaaaaaaaaaaaaaaaaaaa\r\n|2|b;|\r\n",
         {{2, "b;"}},
         {{std::nullopt, 0}}},
        // Only the bytes up to one past the bound are kept to read the index from.
        {"index ends past the kept start",
         "|3aaaaaaaaaaaaa|1|b;|\r\n|2|b;|\r\n",
         {{2, "b;"}},
         {{std::nullopt, 0}}},
        {"index outside 32 bits",
         "|99999999999|a;|\r\n|1|b;|\r\n",
         {{1, "b;"}},
         {{std::nullopt, 0}}},
        {"two in a row",
         "|3|aaaaaaaaaaaaa\r\n|4|bbbbbbbbbbbbb\r\n|1|c|\r\n",
         {{1, "c"}},
         {{3, 0}, {4, 0}}},
        {"no line end yet: the rest stays skipped",
         "|1|a|\r\n|5|aaaaaaaaaaaaa|1|b|",
         {{1, "a"}},
         {{5, 1}}},
    };
    return all;
}

void check_overlong(const OverlongCase& c, const std::vector<std::string_view>& pieces,
                    const std::string& how) {
    // A new stream for each way of cutting, so no held bytes or unfinished skip carry over from
    // the run before.
    ActionStream stream(kSmallBound);
    Actions out;
    Overlong overlong;
    for (std::string_view piece : pieces) {
        // Both vectors grow over all pieces, so the position in an OverlongLine counts from the
        // first piece and the same expectation fits every split.
        stream.feed(piece, out, overlong);
        // Nothing of an overlong line is held.
        EXPECT_LE(stream.pending().size(), kSmallBound) << c.name << how;
    }
    EXPECT_EQ(out, c.expected) << c.name << how;
    EXPECT_EQ(overlong, c.overlong) << c.name << how;
}

TEST(ActionStream, OverlongLineIsSkippedWholeAtEverySplit) {
    for (const OverlongCase& c : overlong_cases()) {
        const std::string_view in = c.input;
        check_overlong(c, {in}, " whole");
        for (size_t a = 0; a <= in.size(); ++a) {
            // Two cuts with a <= b make three pieces, some of them empty. They fall before the
            // bound is reached, inside the skipped rest and between CR and LF. An input of 14
            // bytes gives 15 * 16 / 2 = 120 runs.
            for (size_t b = a; b <= in.size(); ++b) {
                check_overlong(c, {in.substr(0, a), in.substr(a, b - a), in.substr(b)},
                               " split at " + std::to_string(a) + " and " + std::to_string(b));
            }
        }
        std::vector<std::string_view> bytes;
        for (size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
        check_overlong(c, bytes, " byte by byte");
    }
}

TEST(ActionStream, SkippingGoesOnAcrossPiecesUntilTheLineEnd) {
    ActionStream stream(kSmallBound);
    Actions out;
    Overlong overlong;
    stream.feed("|5|aaaaaaaaaaaaaaaa", out, overlong);
    // With 19 bytes the line is past the bound before its end has come: it is reported at once,
    // its bytes are let go and only the skipping state remains.
    EXPECT_TRUE(stream.skipping());
    EXPECT_TRUE(stream.pending().empty());
    // Each piece has 11 bytes and would pass as a line of its own, but no line end has come yet,
    // so all three still belong to user 5's line.
    for (int i = 0; i < 3; ++i) stream.feed("|1|remove;|", out, overlong);
    stream.feed("|\r\n|1|b;|\r\n", out, overlong);
    EXPECT_FALSE(stream.skipping());
    EXPECT_EQ(out, (Actions{{1, "b;"}}));
    // One report, although the line was spread over five deliveries.
    EXPECT_EQ(overlong, (Overlong{{5, 0}}));
    // An ended stream forgets the skip too.
    stream.feed("|6|bbbbbbbbbbbbbbbb", out, overlong);
    // Otherwise "|2|c;|" would be swallowed as the tail of user 6's line.
    stream.clear();
    stream.feed("|2|c;|\r\n", out, overlong);
    EXPECT_EQ(out, (Actions{{1, "b;"}, {2, "c;"}}));
}

TEST(ActionStream, OverlongLineIsDescribedWithItsUserIndex) {
    // The bound in the text is the second argument; the position, here 0, does not appear in it.
    EXPECT_EQ(ActionStream::describe({5, 0}, 12),
              "an action line of user 5 longer than 12 bytes was skipped");
    EXPECT_EQ(ActionStream::describe({std::nullopt, 0}, 12),
              "an action line without a readable user index longer than 12 bytes was skipped");
}

// The attack at its real size: one user's action of 10 MiB made of "|1" elements, ending in
// actions of its own, delivered in the socket's pieces. Nothing of it is read as user 1's.
TEST(ActionStream, TenMebibyteLineOfForgedElementsAtTheRealBound) {
    std::string line = "|5|x";
    while (line.size() < 10 * 1024 * 1024) line += "|1";
    line += "|say hi;|remove;|\r\n|2|b;|\r\n";
    ActionStream stream;
    Actions out;
    Overlong overlong;
    // The last substr() is cut short at the end of the string: 10485787 bytes make 5242 full
    // pieces and one of 1787.
    for (size_t at = 0; at < line.size(); at += 2000) {
        stream.feed(std::string_view(line).substr(at, 2000), out, overlong);
        // ASSERT ends the test at the first piece held too long, instead of repeating the failure
        // for thousands of them.
        ASSERT_LE(stream.pending().size(), ActionStream::kMaxPendingLine);
    }
    EXPECT_EQ(out, (Actions{{2, "b;"}}));
    EXPECT_EQ(overlong, (Overlong{{5, 0}}));
}

// A numbered stream: the number after a line's last "#" belongs to the line, which is read as
// a plain line without it; the number is read from no other place.
TEST(ActionStream, NumberedLines) {
    using Lines = std::vector<NumberedLine>;
    struct NumberedCase {
        const char* name;
        std::string input;
        Actions expected;
        // The number, then the half-open range of the line's actions in out: {7, 0, 2} covers
        // out[0] and out[1], and {5, 1, 1} is a line that gave none. A line without a valid number
        // has no entry, though its actions are still read.
        Lines lines;
    };
    const NumberedCase numbered_cases[] = {
        {"one line", "|5|jump;|left;|#7\r\n", {{5, "jump;"}, {5, "left;"}}, {{7, 0, 2}}},
        {"lines in order", "|1|a;|#1\n|2|b;|#2\r", {{1, "a;"}, {2, "b;"}}, {{1, 0, 1}, {2, 1, 2}}},
        {"an unclosed tail is no action, numbered or not",
         "|3|a;|tail#4\r\n|3|x#5\r\n",
         {{3, "a;"}},
         {{4, 0, 1}, {5, 1, 1}}},
        {"the last mark counts", "|3|a;|b#9#10\r\n", {{3, "a;"}}, {{10, 0, 1}}},
        {"blanks after the number", "|3|a;|#12  \r\n", {{3, "a;"}}, {{12, 0, 1}}},
        {"no number: a plain line",
         "|3|a;|\r\n|3|b;|#\r\n|3|c;|#1x\r\n",
         {{3, "a;"}, {3, "b;"}, {3, "c;"}},
         {}},
        {"no sign", "|3|a;|#-1\r\n|3|b;|#+2\r\n", {{3, "a;"}, {3, "b;"}}, {}},
        {"largest number",
         "|1|a;|#18446744073709551615\r\n",
         {{1, "a;"}},
         {{18446744073709551615u, 0, 1}}},
        {"beyond 64 bits: a plain line", "|1|a;|#18446744073709551616\r\n", {{1, "a;"}}, {}},
        {"a user posting a mark in its action", "|4|say #3;|#8\r\n", {{4, "say #3;"}}, {{8, 0, 1}}},
    };
    for (const NumberedCase& c : numbered_cases) {
        // Some cuts fall inside the number: after "|3|a;|#1" the rest "2  " is still to come, so
        // the number may be read only once the line has ended, or 12 would become 1.
        for (size_t split = 0; split <= c.input.size(); ++split) {
            ActionStream stream;
            Actions out;
            Overlong overlong;
            Lines lines;
            // One vector for both deliveries: the positions go on from the first one's.
            stream.feed(std::string_view(c.input).substr(0, split), out, overlong, lines);
            // With "|1|a;|#1\n" in the first piece, the second line must still come out as {2, 1,
            // 2}, not {2, 0, 1}.
            stream.feed(std::string_view(c.input).substr(split), out, overlong, lines);
            EXPECT_EQ(out, c.expected) << c.name << " split at " << split;
            EXPECT_EQ(lines, c.lines) << c.name << " split at " << split;
        }
        ActionStream stream;
        Actions out;
        Overlong overlong;
        Lines lines;
        stream.feed(c.input, out, overlong, lines);
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_EQ(lines, c.lines) << c.name;
        // Read as a plain stream, the same text gives the same actions: the number is after the
        // last "|", where no action is read.
        ActionStream plain;
        Actions plain_out;
        // Without a vector for lines, "#7" is just an unclosed tail and is dropped like "tail" in
        // "|3|a;|tail".
        plain.feed(c.input, plain_out, overlong);
        EXPECT_EQ(plain_out, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace gameserver
