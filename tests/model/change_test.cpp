#include "model/change.h"

#include "base/restrict_warning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace model {
namespace {

VintorArea_AChange read(std::string_view line) {
    VintorArea_AChange c;
    EXPECT_TRUE(c.InitByString(line)) << line;
    return c;
}

ChangePtr shared(std::string_view line) {
    return std::make_shared<VintorArea_AChange>(read(line));
}

std::vector<std::string> lines_of(const ChangeQueue& queue) {
    std::vector<std::string> out;
    for (const auto& c : queue) out.push_back(c->line());
    return out;
}

TEST(ChangeLine, ReadsBackAsTheChangeThatWroteIt) {
    const struct {
        const char* line;
        int32_t function;
        const char* object;
        const char* value_name;
        int32_t set_type;
        const char* value;
        const char* rest;
    } cases[] = {
        {"+ USER3", kObjectCreated, "USER3", "", kSet, "", ""},
        {"- USER3", kObjectRemoved, "USER3", "", kSet, "", ""},
        {"USER3.USER_NAME = Bob", kValueChange, "USER3", "USER_NAME", kSet, "Bob", ""},
        {"GLOBALS.USER_LIST += 3", kValueChange, "GLOBALS", "USER_LIST", kAdd, "3", ""},
        {"GLOBALS.USER_LIST -= 3", kValueChange, "GLOBALS", "USER_LIST", kRemove, "3", ""},
        {"BOARD.PIECES 7 B", kValueChange, "BOARD", "PIECES", kSetEnd, "B", "7"},
        {"A.B = x = y  z", kValueChange, "A", "B", kSet, "x = y  z", ""},
        {"A.B.C = 1", kValueChange, "A", "B.C", kSet, "1", ""},
        {"a.b = Mixed Case", kValueChange, "a", "b", kSet, "Mixed Case", ""},
    };
    for (const auto& c : cases) {
        const VintorArea_AChange change = read(c.line);
        EXPECT_EQ(change.ObjectFunction, c.function) << c.line;
        EXPECT_EQ(change.ObjectName, c.object) << c.line;
        EXPECT_EQ(change.ValueName, c.value_name) << c.line;
        EXPECT_EQ(change.SetType, c.set_type) << c.line;
        EXPECT_EQ(change.theValue, c.value) << c.line;
        EXPECT_EQ(change.theRestOfValue, c.rest) << c.line;
        EXPECT_EQ(change.ToString(), c.line);
        EXPECT_EQ(change.line(), c.line);
    }
}

TEST(ChangeLine, ReadingKeepsBlanksOfTheValueAndTrimsTheLine) {
    VintorArea_AChange c = read("  USER3.CAMERA_X =   12  ");
    EXPECT_EQ(c.theValue, "  12");
    EXPECT_EQ(c.ToString(), "USER3.CAMERA_X =   12");
    c = read("+    A B ");
    EXPECT_EQ(c.ObjectName, "A B");
    c = read("A.B     +=   x");
    EXPECT_EQ(c.SetType, kAdd);
    EXPECT_EQ(c.theValue, "  x");
}

TEST(ChangeLine, RejectsWhatIsNoChange) {
    for (const char* line : {"GLOBALS.GAME_NAME =", "GLOBALS.GAME_NAME = ", "+ A.B", "* X", "X",
                             "+", "-", "", "   ", "A.B", "A.B =", "+A", "A. =", "++ A"}) {
        VintorArea_AChange c;
        EXPECT_FALSE(c.InitByString(line)) << '"' << line << '"';
    }
}

TEST(ChangeLine, LinesThatDoNotReadBackTheSame) {
    // A set end whose rest is empty, holds a blank or looks like an operator is read differently.
    VintorArea_AChange c;
    c.ObjectName = "L";
    c.ValueName = "V";
    c.SetType = kSetEnd;
    c.theValue = "k";
    c.theRestOfValue = "+=";
    VintorArea_AChange back = read(c.ToString());
    EXPECT_EQ(back.SetType, kAdd);
    c.theRestOfValue = "";
    EXPECT_FALSE(
        VintorArea_AChange().InitByString(c.ToString()));  // "L.V  k": "k" has no blank after
}

TEST(ChangeLine, NoLineForUnknownFunctionsOrSetTypes) {
    VintorArea_AChange c;
    c.ObjectName = "A";
    c.ObjectFunction = 7;
    EXPECT_EQ(c.ToString(), "");
    c.ObjectFunction = kValueChange;
    c.SetType = 5;
    EXPECT_EQ(c.ToString(), "");
    c.SetType = 0;
    EXPECT_EQ(c.line(), "");
}

TEST(ChangeLine, InitRestoresInitialValuesAndDropsKeptLine) {
    VintorArea_AChange c = read("A.B 1 k");
    EXPECT_EQ(c.line(), "A.B 1 k");
    c.Init();
    EXPECT_EQ(c.ObjectFunction, kValueChange);
    EXPECT_EQ(c.SetType, kSet);
    EXPECT_TRUE(c.ObjectName.empty() && c.ValueName.empty() && c.theValue.empty() &&
                c.theRestOfValue.empty());
    ASSERT_TRUE(c.InitByString("+ X"));
    EXPECT_EQ(c.line(), "+ X");
}

// A change made where earlier ones were freed starts as a new one (no field, kept line or flag of
// the one before), and each keeps its own text while thousands live at once; also after the
// kept memory was given back.
TEST(ChangeLine, ChangesMadeAgainStartAsNewOnes) {
    VINTOR_BOGUS_RESTRICT_BEGIN
    const std::string long_value(100, 'v');
    for (int round = 0; round < 3; ++round) {
        std::vector<ChangePtr> live;
        for (int i = 0; i < 10000; ++i) {
            std::shared_ptr<VintorArea_AChange> c = make_change();
            EXPECT_EQ(c->ObjectFunction, kValueChange);
            EXPECT_EQ(c->SetType, kSet);
            EXPECT_TRUE(c->ObjectName.empty() && c->ValueName.empty() && c->theValue.empty());
            EXPECT_FALSE(c->value_was_list);
            ASSERT_EQ(c->line(), ". = ");  // no kept line of an earlier change
            c->Init();
            c->ObjectName = "O" + std::to_string(i);
            c->ValueName = "V";
            c->theValue = long_value + std::to_string(round);
            c->SetType = kAdd;
            c->value_was_list = true;
            live.push_back(c);
        }
        for (int i = 0; i < 10000; i += 997)
            EXPECT_EQ(live[i]->line(),
                      "O" + std::to_string(i) + ".V += " + long_value + std::to_string(round));
        if (round == 1) {
            live.clear();
            release_spare_changes();
        }
    }
    VINTOR_BOGUS_RESTRICT_END
}

TEST(ParseChanges, LinesEndWithCrLfOrLoneCr) {
    const std::string text =
        "+ A\r\nA.X = 1\r\n\r\n   \r\nnot a change\r\nA.Y += 2\rA.Z = a\nb\r\nA.W = lost";
    const ChangeQueue changes = ParseChanges(text);
    EXPECT_EQ(lines_of(changes),
              (std::vector<std::string>{"+ A", "A.X = 1", "A.Y += 2", "A.Z = a\nb"}));
    EXPECT_EQ(ParseChanges("A.X = 1\r\nA.Y = 2\r\nA.Z = 3").size(), 2u);
    EXPECT_TRUE(ParseChanges("").empty());
    EXPECT_TRUE(ParseChanges("\n\n\n").empty());
    // CR CR LF is two line ends; CR LF LF leaves the LF at the start of the next line.
    EXPECT_EQ(lines_of(ParseChanges("+ A\r\r\n+ B\r\n\n+ C\r")),
              (std::vector<std::string>{"+ A", "+ B"}));
}

TEST(ParseChanges, SameResultWholeByteByByteAndAtEverySplit) {
    const std::string text =
        "+ GLOBALS\r\nGLOBALS.NAME = GLOBALS\r\nGLOBALS.USER_LIST = |\r\n\r\nbad\r\n"
        "BOARD.PIECES 7 B\rX.Y =  two  blanks\r\r\n- GLOBALS\r\nA.B = x\ny\r\nrest";
    const std::vector<std::string> whole = lines_of(ParseChanges(text));
    ASSERT_EQ(whole.size(), 7u);

    // Feeding as a stream: the unconsumed tail is kept and the next piece appended to it.
    auto feed = [&](const std::vector<std::string_view>& pieces) {
        ChangeQueue out;
        std::string pending;
        for (size_t i = 0; i < pieces.size(); ++i) {
            pending.append(pieces[i]);
            const size_t used = parse_changes(pending, i + 1 == pieces.size(), out);
            pending.erase(0, used);
        }
        return lines_of(out);
    };
    std::vector<std::string> seen;
    EXPECT_EQ(read_changes(text, true,
                           [&](const VintorArea_AChange& c) { seen.push_back(c.ToString()); }),
              text.size() - 4);  // "rest" has no line end
    EXPECT_EQ(seen, whole);

    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < text.size(); ++i) bytes.push_back(std::string_view(text).substr(i, 1));
    EXPECT_EQ(feed(bytes), whole);
    for (size_t split = 0; split <= text.size(); ++split) {
        const std::string_view t = text;
        EXPECT_EQ(feed({t.substr(0, split), t.substr(split)}), whole) << split;
    }
}

TEST(ParseChanges, AChangeOutlivesItsTextAndTheOthersReadWithIt) {
    ChangePtr kept;
    {
        std::string text;
        for (int i = 0; i < 1000; ++i)
            text += "USER" + std::to_string(i) + ".X = a longer value text\r\n";
        ChangeQueue all = ParseChanges(text);
        ASSERT_EQ(all.size(), 1000u);
        kept = all[700];
        text.assign(text.size(), '#');
    }
    EXPECT_EQ(kept->line(), "USER700.X = a longer value text");
}

TEST(ParseChanges, CrAtTheEndWaitsForItsLf) {
    ChangeQueue out;
    EXPECT_EQ(parse_changes("+ A\r", false, out), 0u);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(parse_changes("+ A\r\n+ B", false, out), 5u);
    EXPECT_EQ(lines_of(out), (std::vector<std::string>{"+ A"}));
    EXPECT_EQ(parse_changes("+ A\r", true, out), 4u);
}

struct CompactCase {
    std::vector<const char*> queued;
    const char* added;
    std::vector<const char*> expected;
};

void check(const CompactCase& c) {
    ChangeQueue queue;
    for (const char* line : c.queued) queue.push_back(shared(line));
    append_compacted(queue, shared(c.added));
    std::vector<std::string> expected(c.expected.begin(), c.expected.end());
    EXPECT_EQ(lines_of(queue), expected) << "adding " << c.added;
}

TEST(Compaction, RulesForQueuedChanges) {
    const CompactCase cases[] = {
        // A later set of the same value replaces the queued one; names compare ignoring case.
        {{"USER3.SCORE = 1"}, "USER3.SCORE = 2", {"USER3.SCORE = 2"}},
        {{"user3.score = 1", "USER3.OTHER = 1"},
         "USER3.SCORE = 2",
         {"USER3.OTHER = 1", "USER3.SCORE = 2"}},
        // Removing an object drops everything queued for it.
        {{"USER3.SCORE = 1", "USER3.NAME2 = x", "+ USER3", "USER4.A = 1"},
         "- USER3",
         {"USER4.A = 1", "- USER3"}},
        {{"- A"}, "- A", {"- A"}},
        // Adds and removes are never dropped; a set after an add keeps the add.
        {{"L.ITEMS += a"}, "L.ITEMS = |b|", {"L.ITEMS += a", "L.ITEMS = |b|"}},
        {{"L.ITEMS -= a"}, "L.ITEMS -= a", {"L.ITEMS -= a", "L.ITEMS -= a"}},
        // A set stays before an add, remove or set end of its value.
        {{"L.ITEMS = |a|"}, "L.ITEMS += b", {"L.ITEMS = |a|", "L.ITEMS += b"}},
        {{"L.ITEMS = |a|"}, "L.ITEMS -= a", {"L.ITEMS = |a|", "L.ITEMS -= a"}},
        {{"L.ITEMS = |a|"}, "L.ITEMS 1 a", {"L.ITEMS = |a|", "L.ITEMS 1 a"}},
        // A set end is replaced by a set of the value whose text equals its key.
        {{"L.ITEMS 1 k"}, "L.ITEMS = K", {"L.ITEMS = K"}},
        {{"L.ITEMS 1 k"}, "L.ITEMS = other", {"L.ITEMS 1 k", "L.ITEMS = other"}},
        {{"L.ITEMS 1 k"}, "L.ITEMS += k", {"L.ITEMS 1 k", "L.ITEMS += k"}},
        {{"L.ITEMS 1 k"}, "L.ITEMS -= k", {"L.ITEMS 1 k", "L.ITEMS -= k"}},
        // A removal stays before a creation of the same name.
        {{"- A"}, "+ A", {"- A", "+ A"}},
        {{"+ A"}, "+ a", {"+ a"}},
        {{"+ A", "A.X = 1"}, "+ A", {"+ A", "A.X = 1", "+ A"}},
        // A rename keeps itself and everything queued before it.
        {{"A.X = 1", "A.NAME = B"}, "- A", {"A.X = 1", "A.NAME = B", "- A"}},
        {{"A.NAME = B"}, "A.NAME = C", {"A.NAME = B", "A.NAME = C"}},
        {{"A.X = 1", "A.NAME = B", "A.X = 2"}, "A.X = 3", {"A.X = 1", "A.NAME = B", "A.X = 3"}},
    };
    for (const auto& c : cases) check(c);
}

TEST(Compaction, SetEndReplacedOnlyAfterWorkingOnAClosedList) {
    auto set_end = [](const char* key, const char* rest, bool was_list) {
        auto c = std::make_shared<VintorArea_AChange>();
        c->ObjectName = "L";
        VINTOR_BOGUS_RESTRICT_BEGIN
        c->ValueName = "V";
        VINTOR_BOGUS_RESTRICT_END
        c->SetType = kSetEnd;
        c->theValue = key;
        c->theRestOfValue = rest;
        c->value_was_list = was_list;
        return c;
    };
    ChangeQueue queue;
    append_compacted(queue, set_end("k", "1", true));
    append_compacted(queue, set_end("K", "2", true));
    EXPECT_EQ(lines_of(queue), (std::vector<std::string>{"L.V 2 K"}));
    append_compacted(queue, set_end("j", "3", true));  // another key: both stay
    EXPECT_EQ(queue.size(), 2u);

    // On a plain text the first set end emptied the value; the second then made a list.
    queue.clear();
    append_compacted(queue, set_end("k", "1", false));
    append_compacted(queue, set_end("k", "2", true));
    EXPECT_EQ(queue.size(), 2u);

    // An add between them may have made the element the later set end finds.
    queue.clear();
    append_compacted(queue, set_end("k", "1", true));
    append_compacted(queue, shared("L.V += kz"));
    append_compacted(queue, set_end("k", "2", true));
    EXPECT_EQ(lines_of(queue), (std::vector<std::string>{"L.V 1 k", "L.V += kz", "L.V 2 k"}));

    // A set between them replaced the value anyway.
    queue.clear();
    append_compacted(queue, set_end("k", "1", true));
    append_compacted(queue, shared("L.V = |x|"));
    append_compacted(queue, set_end("k", "2", true));
    EXPECT_EQ(lines_of(queue), (std::vector<std::string>{"L.V = |x|", "L.V 2 k"}));
}

TEST(Compaction, TextOfAChangeList) {
    ChangeQueue queue{shared("+ A"), shared("A.X = 1")};
    std::string text = "head:";
    append_change_lines(queue, text);
    EXPECT_EQ(text, "head:+ A\r\nA.X = 1\r\n");
}

}  // namespace
}  // namespace model
