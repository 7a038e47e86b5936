#include "gameserver/action_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gameserver {
namespace {

using Actions = std::vector<UserAction>;

struct Case {
    const char* name;
    std::string input;
    Actions expected;
    std::string pending;
};

const std::vector<Case>& cases() {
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
        stream.feed(c.input, out);
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_EQ(stream.pending(), c.pending) << c.name;
    }
}

// The relay writes in pieces of any size; every split must give the same actions.
TEST(ActionStream, EverySplitPointAndByteByByte) {
    for (const Case& c : cases()) {
        for (size_t split = 0; split <= c.input.size(); ++split) {
            ActionStream stream;
            Actions out;
            stream.feed(std::string_view(c.input).substr(0, split), out);
            stream.feed(std::string_view(c.input).substr(split), out);
            EXPECT_EQ(out, c.expected) << c.name << " split at " << split;
        }
        ActionStream stream;
        Actions out;
        for (char ch : c.input) stream.feed(std::string_view(&ch, 1), out);
        EXPECT_EQ(out, c.expected) << c.name << " byte by byte";
    }
}

TEST(ActionStream, ClearDropsPartialLine) {
    ActionStream stream;
    Actions out;
    stream.feed("|1|a;", out);
    stream.clear();
    stream.feed("|2|b;|\r\n", out);
    EXPECT_EQ(out, (Actions{{2, "b;"}}));
}

TEST(ActionStream, OverlongPartialLineIsDropped) {
    ActionStream stream;
    Actions out;
    std::string big(ActionStream::kMaxPendingLine + 1, 'a');
    stream.feed("|1|", out);
    stream.feed(big, out);
    EXPECT_TRUE(stream.pending().empty());
    stream.feed("|2|b;|\n", out);
    EXPECT_EQ(out, (Actions{{2, "b;"}}));
}

}  // namespace
}  // namespace gameserver
